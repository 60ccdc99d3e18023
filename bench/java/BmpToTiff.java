// The JDK's own BMP-to-TIFF conversion with javax.imageio, the outside
// comparison of the benchmarks: read the BMP with ImageIO, write one TIFF page
// with the JDK TIFF writer and the chosen compression type.
//
//   java BmpToTiff in.bmp out.tif TYPE [REPEATS]
//
// TYPE is "none" (uncompressed) or a compression type name of the JDK TIFF
// writer ("PackBits", "LZW", "Deflate", ...). With REPEATS > 1 the conversion
// runs again in the same JVM, so the JIT-compiled steady state shows too.
// Prints one line per conversion, "iteration read_ms write_ms total_ms", then
// "first_ms F best_ms B" (best over all conversions after the first, or the
// first when there is only one).
import java.awt.image.BufferedImage;
import java.io.File;
import java.util.Iterator;
import javax.imageio.IIOImage;
import javax.imageio.ImageIO;
import javax.imageio.ImageWriteParam;
import javax.imageio.ImageWriter;
import javax.imageio.stream.ImageOutputStream;

public class BmpToTiff {
    public static void main(String[] args) throws Exception {
        if (args.length < 3) {
            System.err.println("usage: java BmpToTiff in.bmp out.tif TYPE [REPEATS]");
            System.exit(2);
        }
        File in = new File(args[0]);
        File out = new File(args[1]);
        String type = args[2];
        int repeats = args.length > 3 ? Integer.parseInt(args[3]) : 1;
        ImageIO.setUseCache(false);

        double first = 0, best = Double.MAX_VALUE;
        for (int i = 0; i < repeats; i++) {
            long t0 = System.nanoTime();
            BufferedImage img = ImageIO.read(in);
            if (img == null) throw new IllegalStateException("no BMP reader for " + in);
            long t1 = System.nanoTime();
            write(img, out, type);
            long t2 = System.nanoTime();
            double readMs = (t1 - t0) / 1e6, writeMs = (t2 - t1) / 1e6, total = (t2 - t0) / 1e6;
            System.out.printf("%d %.1f %.1f %.1f%n", i, readMs, writeMs, total);
            if (i == 0) first = total;
            else best = Math.min(best, total);
        }
        if (repeats == 1) best = first;
        System.out.printf("first_ms %.1f best_ms %.1f%n", first, best);
    }

    static void write(BufferedImage img, File out, String type) throws Exception {
        Iterator<ImageWriter> writers = ImageIO.getImageWritersByFormatName("tiff");
        if (!writers.hasNext()) throw new IllegalStateException("no TIFF writer");
        ImageWriter writer = writers.next();
        ImageWriteParam param = writer.getDefaultWriteParam();
        if (type.equals("none")) {
            param.setCompressionMode(ImageWriteParam.MODE_DISABLED);
        } else {
            param.setCompressionMode(ImageWriteParam.MODE_EXPLICIT);
            param.setCompressionType(type);
        }
        out.delete();
        try (ImageOutputStream ios = ImageIO.createImageOutputStream(out)) {
            writer.setOutput(ios);
            writer.write(null, new IIOImage(img, null, null), param);
        } finally {
            writer.dispose();
        }
    }
}
