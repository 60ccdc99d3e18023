// The JDK's javax.imageio TIFF reader doing what bench_dir_walk measures:
// opening a many-page file and reaching its last page's directory, and the
// first and last directories read again and again on one reader.
// Usage: java DirWalk <file> [repeats]; prints "<name> <best ms> <runs>".

import java.io.File;
import javax.imageio.ImageIO;
import javax.imageio.ImageReader;
import javax.imageio.metadata.IIOMetadata;
import javax.imageio.stream.ImageInputStream;

public class DirWalk {
    static ImageReader open(File f) throws Exception {
        ImageReader r = ImageIO.getImageReadersByFormatName("tiff").next();
        ImageInputStream in = ImageIO.createImageInputStream(f);
        r.setInput(in);
        return r;
    }

    public static void main(String[] args) throws Exception {
        File f = new File(args[0]);
        int repeats = args.length > 1 ? Integer.parseInt(args[1]) : 1000;
        // Warm-up, so the figures are of compiled code.
        for (int i = 0; i < 20; i++) {
            ImageReader r = open(f);
            r.getImageMetadata(r.getNumImages(true) - 1);
            ((ImageInputStream) r.getInput()).close();
            r.dispose();
        }
        double walk = Double.MAX_VALUE;
        for (int run = 0; run < 10; run++) {
            long t0 = System.nanoTime();
            ImageReader r = open(f);
            int n = r.getNumImages(true);
            IIOMetadata md = r.getImageMetadata(n - 1);
            if (md == null) throw new IllegalStateException("no metadata");
            ((ImageInputStream) r.getInput()).close();
            r.dispose();
            walk = Math.min(walk, (System.nanoTime() - t0) / 1e6);
        }
        ImageReader r = open(f);
        int last = r.getNumImages(true) - 1;
        double repeated = Double.MAX_VALUE;
        for (int run = 0; run < 3; run++) {
            long t0 = System.nanoTime();
            for (int i = 0; i < repeats; i++) {
                r.getImageMetadata(0);
                r.getImageMetadata(last);
            }
            repeated = Math.min(repeated, (System.nanoTime() - t0) / 1e6 / repeats);
        }
        System.out.printf("walk_to_last %.4f 10%n", walk);
        System.out.printf("set_first_then_last %.5f %d%n", repeated, repeats);
    }
}
