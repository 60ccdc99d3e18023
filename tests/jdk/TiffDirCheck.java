// Outside writer and reader for the directory-reading tests, built on the
// JDK's javax.imageio TIFF plug-in.
//
// Usage:
//   java TiffDirCheck write <dir>   writes files with every compression the
//                                   TIFF writer offers, stripped and tiled,
//                                   and prints one description line per page
//   java TiffDirCheck read <file>   decodes every page and prints
//                                   "PAGE index width height artist"
//
// Description line, tab-separated:
//   file page width length samples bits photometric compression planar tiled
//   tilewidth tilelength rowsperstrip chunks bytecounts(comma-separated)
// The values are what the JDK's reader finds in the file it just wrote.

import java.awt.image.BufferedImage;
import java.io.File;
import java.util.ArrayList;
import java.util.List;
import javax.imageio.IIOImage;
import javax.imageio.ImageIO;
import javax.imageio.ImageReader;
import javax.imageio.ImageWriteParam;
import javax.imageio.ImageWriter;
import javax.imageio.metadata.IIOMetadata;
import javax.imageio.plugins.tiff.TIFFDirectory;
import javax.imageio.plugins.tiff.TIFFField;
import javax.imageio.stream.ImageInputStream;
import javax.imageio.stream.ImageOutputStream;

public class TiffDirCheck {
    static BufferedImage picture(int type, int w, int h, int seed) {
        BufferedImage img = new BufferedImage(w, h, type);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                int v = (x * 7 + y * 13 + seed * 29) & 0xFF;
                img.setRGB(x, y, (v << 16) | (((v * 3) & 0xFF) << 8) | ((v * 5) & 0xFF));
            }
        return img;
    }

    static long get(TIFFDirectory d, int tag, int index, long dflt) {
        TIFFField f = d.getTIFFField(tag);
        if (f == null || index >= f.getCount()) return dflt;
        return f.getAsLong(index);
    }

    static void describe(File file) throws Exception {
        ImageReader r = ImageIO.getImageReadersByFormatName("tiff").next();
        try (ImageInputStream in = ImageIO.createImageInputStream(file)) {
            r.setInput(in);
            int n = r.getNumImages(true);
            for (int i = 0; i < n; i++) {
                IIOMetadata md = r.getImageMetadata(i);
                TIFFDirectory d = TIFFDirectory.createFromMetadata(md);
                long width = get(d, 256, 0, 0), length = get(d, 257, 0, 0);
                boolean tiled = d.containsTIFFField(322);
                TIFFField counts = d.getTIFFField(tiled ? 325 : 279);
                StringBuilder bc = new StringBuilder();
                for (int k = 0; counts != null && k < counts.getCount(); k++) {
                    if (k > 0) bc.append(',');
                    bc.append(counts.getAsLong(k));
                }
                System.out.println(String.join("\t", file.getPath(), String.valueOf(i),
                        String.valueOf(width), String.valueOf(length),
                        String.valueOf(get(d, 277, 0, 1)), String.valueOf(get(d, 258, 0, 1)),
                        String.valueOf(get(d, 262, 0, 0)), String.valueOf(get(d, 259, 0, 1)),
                        String.valueOf(get(d, 284, 0, 1)), tiled ? "1" : "0",
                        String.valueOf(get(d, 322, 0, 0)), String.valueOf(get(d, 323, 0, 0)),
                        String.valueOf(get(d, 278, 0, length)),
                        String.valueOf(counts == null ? 0 : counts.getCount()), bc.toString()));
            }
        }
        r.dispose();
    }

    static void write(File dir) throws Exception {
        ImageWriter w = ImageIO.getImageWritersByFormatName("tiff").next();
        String[] types = w.getDefaultWriteParam().getCompressionTypes();
        int seq = 0;
        for (String type : types) {
            // "Exif JPEG" is old-style JPEG for Exif streams; the writer
            // refuses it in a plain TIFF file.
            if (type.equals("Exif JPEG")) continue;
            boolean bilevel = type.startsWith("CCITT");
            boolean jpeg = type.contains("JPEG");
            int[] imageTypes = bilevel ? new int[] {BufferedImage.TYPE_BYTE_BINARY}
                    : jpeg ? new int[] {BufferedImage.TYPE_3BYTE_BGR, BufferedImage.TYPE_BYTE_GRAY}
                    : new int[] {BufferedImage.TYPE_3BYTE_BGR, BufferedImage.TYPE_BYTE_GRAY,
                                 BufferedImage.TYPE_USHORT_GRAY};
            for (int imageType : imageTypes) {
                for (boolean tiled : new boolean[] {false, true}) {
                    File f = new File(dir, "jdk" + (seq++) + ".tif");
                    f.delete();
                    ImageWriteParam p = w.getDefaultWriteParam();
                    p.setCompressionMode(ImageWriteParam.MODE_EXPLICIT);
                    p.setCompressionType(type);
                    if (tiled) {
                        p.setTilingMode(ImageWriteParam.MODE_EXPLICIT);
                        p.setTiling(32, 16, 0, 0);
                    }
                    try (ImageOutputStream out = ImageIO.createImageOutputStream(f)) {
                        w.setOutput(out);
                        // Two pages of different sizes in every file.
                        w.prepareWriteSequence(null);
                        w.writeToSequence(new IIOImage(picture(imageType, 70, 45, seq), null, null), p);
                        w.writeToSequence(new IIOImage(picture(imageType, 33, 17, seq + 1), null, null), p);
                        w.endWriteSequence();
                    }
                    describe(f);
                }
            }
        }
        w.dispose();
    }

    static void read(File file) throws Exception {
        ImageReader r = ImageIO.getImageReadersByFormatName("tiff").next();
        try (ImageInputStream in = ImageIO.createImageInputStream(file)) {
            r.setInput(in);
            int n = r.getNumImages(true);
            for (int i = 0; i < n; i++) {
                BufferedImage img = r.read(i);
                TIFFDirectory d = TIFFDirectory.createFromMetadata(r.getImageMetadata(i));
                TIFFField artist = d.getTIFFField(315);
                System.out.println("PAGE " + i + " " + img.getWidth() + " " + img.getHeight() + " "
                        + (artist == null ? "-" : artist.getAsString(0)));
            }
        }
        r.dispose();
    }

    public static void main(String[] args) throws Exception {
        if (args.length == 2 && args[0].equals("write")) write(new File(args[1]));
        else if (args.length == 2 && args[0].equals("read")) read(new File(args[1]));
        else {
            System.err.println("usage: TiffDirCheck write <dir> | read <file>");
            System.exit(2);
        }
    }
}
