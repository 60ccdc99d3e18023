// The JDK's side of the reading benchmark: decodes a TIFF with javax.imageio
// and prints a checksum of its pixels (so the decoding cannot be skipped).
//
//   java ReadTiff file.tif
import java.awt.image.BufferedImage;
import java.io.File;
import javax.imageio.ImageIO;

public class ReadTiff {
    public static void main(String[] args) throws Exception {
        BufferedImage img = ImageIO.read(new File(args[0]));
        if (img == null) {
            System.out.println("undecodable");
            System.exit(1);
        }
        long sum = 0;
        int w = img.getWidth(), h = img.getHeight();
        int[] row = new int[w];
        for (int y = 0; y < h; y += 7) {
            img.getRGB(0, y, w, 1, row, 0, w);
            for (int x = 0; x < w; x += 61) sum += row[x] & 0xFF;
        }
        System.out.println(sum);
    }
}
