// Checks a benchmark's output: decodes the BMP and the TIFF with javax.imageio
// and compares them pixel for pixel, so a fast but wrong conversion cannot pass
// unnoticed.
//
//   java CompareTiff in.bmp out.tif
//
// Prints "max_diff D psnr P" (P is "inf" when the pictures are identical) and
// exits with status 1 when the sizes differ or a file cannot be decoded.
import java.awt.image.BufferedImage;
import java.io.File;
import javax.imageio.ImageIO;

public class CompareTiff {
    public static void main(String[] args) throws Exception {
        if (args.length != 2) {
            System.err.println("usage: java CompareTiff in.bmp out.tif");
            System.exit(2);
        }
        BufferedImage a = ImageIO.read(new File(args[0]));
        BufferedImage b = ImageIO.read(new File(args[1]));
        if (a == null || b == null) {
            System.out.println("undecodable");
            System.exit(1);
        }
        int w = a.getWidth(), h = a.getHeight();
        if (b.getWidth() != w || b.getHeight() != h) {
            System.out.printf("size %dx%d against %dx%d%n", b.getWidth(), b.getHeight(), w, h);
            System.exit(1);
        }
        int[] ra = new int[w], rb = new int[w];
        int maxDiff = 0;
        double sq = 0;
        for (int y = 0; y < h; y++) {
            a.getRGB(0, y, w, 1, ra, 0, w);
            b.getRGB(0, y, w, 1, rb, 0, w);
            for (int x = 0; x < w; x++) {
                for (int shift = 0; shift <= 16; shift += 8) {
                    int d = Math.abs(((ra[x] >> shift) & 255) - ((rb[x] >> shift) & 255));
                    maxDiff = Math.max(maxDiff, d);
                    sq += (double) d * d;
                }
            }
        }
        double mse = sq / (3.0 * w * h);
        String psnr = mse == 0 ? "inf" : String.format("%.1f", 10 * Math.log10(255.0 * 255.0 / mse));
        System.out.printf("max_diff %d psnr %s%n", maxDiff, psnr);
    }
}
