// Writes TIFF files with the JDK's javax.imageio TIFF writer for the reading
// tests, each beside a dump of its samples (rows of interleaved 8-bit
// samples: gray, or R, G, B). JPEG files also get the JDK's own decoding of
// what it wrote (NAME.jdk). Prints one line per file written: NAME.
//
// usage: java JdkTiffWriter OUTDIR
import java.awt.image.BufferedImage;
import java.io.File;
import java.io.FileOutputStream;
import java.io.IOException;
import javax.imageio.IIOImage;
import javax.imageio.ImageIO;
import javax.imageio.ImageWriteParam;
import javax.imageio.ImageWriter;
import javax.imageio.stream.ImageOutputStream;

public class JdkTiffWriter {
    static BufferedImage picture(int type, int w, int h) {
        BufferedImage img = new BufferedImage(w, h, type);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                // Smooth gradients: JPEG stays close.
                int r = (x * 255) / w, g = (y * 255) / h, b = ((x + y) * 255) / (w + h);
                img.setRGB(x, y, (r << 16) | (g << 8) | b);
            }
        return img;
    }

    static byte[] samples(BufferedImage img, boolean gray) {
        int w = img.getWidth(), h = img.getHeight();
        byte[] out = new byte[w * h * (gray ? 1 : 3)];
        int i = 0;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                if (gray) {
                    out[i++] = (byte) img.getRaster().getSample(x, y, 0);
                } else {
                    int rgb = img.getRGB(x, y);
                    out[i++] = (byte) (rgb >> 16);
                    out[i++] = (byte) (rgb >> 8);
                    out[i++] = (byte) rgb;
                }
            }
        return out;
    }

    /* One bit a pixel, rows padded to whole bytes, the first pixel in the
     * high bit, 1 for black: the samples of the min-is-white page the JDK
     * writes for a binary image (whose own sample 0 is black). */
    static byte[] bits(BufferedImage img) {
        int w = img.getWidth(), h = img.getHeight(), rb = (w + 7) / 8;
        byte[] out = new byte[rb * h];
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                if (img.getRGB(x, y) == 0xFF000000)
                    out[y * rb + x / 8] |= (byte) (0x80 >> (x % 8));
        return out;
    }

    static void dump(File f, byte[] bytes) throws IOException {
        try (FileOutputStream os = new FileOutputStream(f)) {
            os.write(bytes);
        }
    }

    static void write(String dir, String name, BufferedImage img, String compression, boolean tiled)
            throws IOException {
        ImageWriter writer = ImageIO.getImageWritersByFormatName("tiff").next();
        ImageWriteParam p = writer.getDefaultWriteParam();
        if (compression == null) {
            p.setCompressionMode(ImageWriteParam.MODE_DISABLED);
        } else {
            p.setCompressionMode(ImageWriteParam.MODE_EXPLICIT);
            p.setCompressionType(compression);
        }
        if (tiled) {
            p.setTilingMode(ImageWriteParam.MODE_EXPLICIT);
            p.setTiling(16, 16, 0, 0);
        }
        File f = new File(dir, name + ".tif");
        f.delete();
        try (ImageOutputStream os = ImageIO.createImageOutputStream(f)) {
            writer.setOutput(os);
            writer.write(null, new IIOImage(img, null, null), p);
        }
        writer.dispose();
        boolean gray = img.getType() == BufferedImage.TYPE_BYTE_GRAY;
        boolean binary = img.getType() == BufferedImage.TYPE_BYTE_BINARY;
        dump(new File(dir, name + ".raw"), binary ? bits(img) : samples(img, gray));
        if ("JPEG".equals(compression))
            dump(new File(dir, name + ".jdk"), samples(ImageIO.read(f), gray));
        System.out.println(name);
    }

    public static void main(String[] args) throws IOException {
        String dir = args[0];
        BufferedImage gray = picture(BufferedImage.TYPE_BYTE_GRAY, 45, 37);
        BufferedImage rgb = picture(BufferedImage.TYPE_3BYTE_BGR, 45, 37);
        String[][] schemes = {{"none", null}, {"packbits", "PackBits"}, {"lzw", "LZW"},
                              {"deflate", "Deflate"}, {"zlib", "ZLib"}, {"jpeg", "JPEG"}};
        for (String[] s : schemes)
            for (boolean tiled : new boolean[] {false, true}) {
                String t = tiled ? "_tiled" : "_strips";
                write(dir, "gray_" + s[0] + t, gray, s[1], tiled);
                write(dir, "rgb_" + s[0] + t, rgb, s[1], tiled);
            }
        write(dir, "bilevel_ccitt4", picture(BufferedImage.TYPE_BYTE_BINARY, 40, 20), "CCITT T.6",
              false);
    }
}
