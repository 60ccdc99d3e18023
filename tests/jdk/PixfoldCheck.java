// Outside check of pixfold's output with the JDK's own image readers.
//
// Usage: java PixfoldCheck <manifest>
// Each manifest line, tab-separated: tiff-file page bmp-file expected-file mode
//   expected-file: 4-byte big-endian width, 4-byte big-endian height, then
//                  8-bit R,G,B for every pixel, top row first
//   mode: exact | tol:N (every channel within N) | psnr:N (at least N dB)
// Every page of the TIFF is decoded with javax.imageio's TIFF reader and
// compared with the expected pixels and, when javax.imageio's BMP reader can
// read the BMP, with that decoding as well.
// Prints one line per page ("OK ..." or "FAIL ...") and a final
// "SUMMARY pages=P failures=F bmp_by_jdk=B"; exits with 1 on any failure.

import java.awt.image.BufferedImage;
import java.io.DataInputStream;
import java.io.File;
import java.io.FileInputStream;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Iterator;
import java.util.List;
import javax.imageio.ImageIO;
import javax.imageio.ImageReader;
import javax.imageio.stream.ImageInputStream;

public class PixfoldCheck {
    static final class Raw {
        int width, height;
        int[] rgb;
    }

    static Raw readExpected(String path) throws Exception {
        try (DataInputStream in = new DataInputStream(new FileInputStream(path))) {
            Raw r = new Raw();
            r.width = in.readInt();
            r.height = in.readInt();
            r.rgb = new int[r.width * r.height];
            for (int i = 0; i < r.rgb.length; i++) {
                int red = in.readUnsignedByte(), green = in.readUnsignedByte(),
                    blue = in.readUnsignedByte();
                r.rgb[i] = (red << 16) | (green << 8) | blue;
            }
            return r;
        }
    }

    static Raw fromImage(BufferedImage img) {
        Raw r = new Raw();
        r.width = img.getWidth();
        r.height = img.getHeight();
        r.rgb = new int[r.width * r.height];
        // An 8-bit gray page without a colour map is read from its samples:
        // getRGB would take them as linear gray and brighten them for sRGB.
        java.awt.image.Raster raster = img.getRaster();
        boolean gray = raster.getNumBands() == 1 && raster.getSampleModel().getSampleSize(0) == 8
                && !(img.getColorModel() instanceof java.awt.image.IndexColorModel);
        for (int y = 0; y < r.height; y++)
            for (int x = 0; x < r.width; x++)
                r.rgb[y * r.width + x] = gray ? raster.getSample(x, y, 0) * 0x010101
                                              : img.getRGB(x, y) & 0xffffff;
        return r;
    }

    static BufferedImage readTiffPage(String path, int page) throws Exception {
        Iterator<ImageReader> it = ImageIO.getImageReadersByFormatName("tiff");
        if (!it.hasNext())
            throw new Exception("no TIFF reader in this JDK");
        ImageReader reader = it.next();
        try (ImageInputStream in = ImageIO.createImageInputStream(new File(path))) {
            reader.setInput(in);
            return reader.read(page);
        } finally {
            reader.dispose();
        }
    }

    // null when the pictures agree under the mode, else what differs.
    static String compare(Raw got, Raw want, String mode) {
        if (got.width != want.width || got.height != want.height)
            return "size " + got.width + "x" + got.height + ", expected " + want.width + "x"
                + want.height;
        if (mode.startsWith("psnr:")) {
            double limit = Double.parseDouble(mode.substring(5));
            double se = 0;
            for (int i = 0; i < got.rgb.length; i++)
                for (int s = 0; s < 24; s += 8) {
                    int d = ((got.rgb[i] >> s) & 255) - ((want.rgb[i] >> s) & 255);
                    se += d * d;
                }
            double mse = se / (3.0 * got.rgb.length);
            double psnr = mse == 0 ? 99 : 10 * Math.log10(255.0 * 255.0 / mse);
            return psnr >= limit ? null : String.format("PSNR %.2f dB below %.1f", psnr, limit);
        }
        int tol = mode.startsWith("tol:") ? Integer.parseInt(mode.substring(4)) : 0;
        for (int i = 0; i < got.rgb.length; i++)
            for (int s = 0; s < 24; s += 8) {
                int d = ((got.rgb[i] >> s) & 255) - ((want.rgb[i] >> s) & 255);
                if (Math.abs(d) > tol)
                    return String.format("pixel (%d,%d) is %06x, expected %06x", i % got.width,
                        i / got.width, got.rgb[i], want.rgb[i]);
            }
        return null;
    }

    public static void main(String[] args) throws Exception {
        List<String> lines = Files.readAllLines(Paths.get(args[0]));
        int pages = 0, failures = 0, bmpByJdk = 0;
        for (String line : lines) {
            if (line.isEmpty())
                continue;
            String[] f = line.split("\t");
            String tiff = f[0], bmp = f[2], expected = f[3], mode = f[4];
            int page = Integer.parseInt(f[1]);
            pages++;
            String what = tiff + " page " + page + " (" + bmp + ")";
            String problem;
            boolean jdkBmp = false;
            try {
                Raw got = fromImage(readTiffPage(tiff, page));
                problem = compare(got, readExpected(expected), mode);
                if (problem == null) {
                    BufferedImage b = null;
                    try {
                        b = ImageIO.read(new File(bmp));
                    } catch (Exception e) {
                        b = null; // a header variant this reader does not take
                    }
                    if (b != null) {
                        jdkBmp = true;
                        bmpByJdk++;
                        String p = compare(got, fromImage(b), mode);
                        if (p != null)
                            problem = "against the JDK's BMP decoding: " + p;
                    }
                }
            } catch (Exception e) {
                problem = "cannot decode: " + e;
            }
            if (problem == null) {
                System.out.println("OK " + what + (jdkBmp ? " bmp:jdk" : " bmp:expected-only"));
            } else {
                failures++;
                System.out.println("FAIL " + what + ": " + problem);
            }
        }
        System.out.println("SUMMARY pages=" + pages + " failures=" + failures
            + " bmp_by_jdk=" + bmpByJdk);
        System.exit(failures == 0 ? 0 : 1);
    }
}
