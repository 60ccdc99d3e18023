// The JDK's side of the reading benchmark: decodes a TIFF with javax.imageio
// and prints a checksum of its pixels (so the decoding cannot be skipped).
//
//   java ReadTiff file.tif [REPEATS]
//
// With REPEATS the file is decoded that many times in the same JVM, so the
// JIT-compiled steady state shows too: one line per decoding, "iteration
// ms", then "first_ms F best_ms B" (best over the decodings after the first,
// or the first when there is only one) before the checksum.
import java.awt.image.BufferedImage;
import java.io.File;
import javax.imageio.ImageIO;

public class ReadTiff {
    public static void main(String[] args) throws Exception {
        int repeats = args.length > 1 ? Integer.parseInt(args[1]) : 0;
        double first = 0, best = Double.MAX_VALUE;
        long sum = 0;
        for (int i = 0; i < Math.max(1, repeats); i++) {
            long t0 = System.nanoTime();
            BufferedImage img = ImageIO.read(new File(args[0]));
            if (img == null) {
                System.out.println("undecodable");
                System.exit(1);
            }
            double ms = (System.nanoTime() - t0) / 1e6;
            if (repeats > 0) System.out.printf("%d %.2f%n", i, ms);
            if (i == 0) first = ms;
            else best = Math.min(best, ms);
            sum = 0;
            int w = img.getWidth(), h = img.getHeight();
            int[] row = new int[w];
            for (int y = 0; y < h; y += 7) {
                img.getRGB(0, y, w, 1, row, 0, w);
                for (int x = 0; x < w; x += 61) sum += row[x] & 0xFF;
            }
        }
        if (repeats > 0)
            System.out.printf("first_ms %.2f best_ms %.2f%n", first, repeats == 1 ? first : best);
        System.out.println(sum);
    }
}
