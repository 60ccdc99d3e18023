// The JDK side of the fax interoperability tests (fax_interop_test.cpp),
// built on javax.imageio's TIFF plug-in.
//
// Usage:
//   java FaxCheck write <manifest>
//     Each line, tab-separated: picture tiff type t4options rowsperstrip palette
//                               photometric
//       type:        the writer's compression type ("CCITT RLE", "CCITT T.4",
//                    "CCITT T.6")
//       t4options:   T4Options put into the image metadata, -1 for none
//       rowsperstrip: RowsPerStrip put into the image metadata, 0 for none
//       palette:     "bw" (index 0 black, the plain binary image) or "wb"
//       photometric: PhotometricInterpretation put into the image metadata,
//                    -1 for the writer's choice (0, WhiteIsZero)
//     Writes the picture as a one-page TIFF, decodes that file again with the
//     JDK's TIFF reader and stores the decoding beside it (tiff + ".jdk").
//     Prints "WROTE tiff compression t4options rowsperstrip photometric", the
//     values the reader finds in the file (-1 where a tag is absent), and,
//     when the reader cannot decode the writer's file, "UNREADABLE tiff:
//     exception"; "UNWRITABLE tiff: exception" when the writer fails (no file
//     is left).
//   java FaxCheck read <manifest>
//     Each line, tab-separated: tiff page picture
//     Decodes the page and compares it with the picture. Prints "OK tiff page"
//     or "FAIL tiff page: what differs" per line, then "SUMMARY pages=P
//     failures=F"; exits with 1 on any failure.
//
// A picture file holds a 4-byte big-endian width and height, then one byte
// per pixel, top row first: 1 for black (ink), 0 for white.

import java.awt.image.BufferedImage;
import java.awt.image.IndexColorModel;
import java.awt.image.WritableRaster;
import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.io.File;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.BufferedOutputStream;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.List;
import javax.imageio.IIOImage;
import javax.imageio.ImageIO;
import javax.imageio.ImageReader;
import javax.imageio.ImageTypeSpecifier;
import javax.imageio.ImageWriteParam;
import javax.imageio.ImageWriter;
import javax.imageio.metadata.IIOMetadata;
import javax.imageio.plugins.tiff.BaselineTIFFTagSet;
import javax.imageio.plugins.tiff.TIFFDirectory;
import javax.imageio.plugins.tiff.TIFFField;
import javax.imageio.plugins.tiff.TIFFTag;
import javax.imageio.stream.ImageInputStream;
import javax.imageio.stream.ImageOutputStream;

public class FaxCheck {
    static final class Ink {
        int width, height;
        byte[] px; // 1 black, 0 white
    }

    static Ink readInk(String path) throws Exception {
        try (DataInputStream in = new DataInputStream(new FileInputStream(path))) {
            Ink k = new Ink();
            k.width = in.readInt();
            k.height = in.readInt();
            k.px = new byte[k.width * k.height];
            in.readFully(k.px);
            return k;
        }
    }

    static void writeInk(String path, Ink k) throws Exception {
        try (DataOutputStream out =
                 new DataOutputStream(new BufferedOutputStream(new FileOutputStream(path)))) {
            out.writeInt(k.width);
            out.writeInt(k.height);
            out.write(k.px);
        }
    }

    // The decoded image as ink; a pixel neither black nor white is an error.
    static Ink fromImage(BufferedImage img) throws Exception {
        Ink k = new Ink();
        k.width = img.getWidth();
        k.height = img.getHeight();
        k.px = new byte[k.width * k.height];
        int[] row = new int[k.width];
        for (int y = 0; y < k.height; y++) {
            img.getRGB(0, y, k.width, 1, row, 0, k.width);
            for (int x = 0; x < k.width; x++) {
                int rgb = row[x] & 0xffffff;
                if (rgb != 0 && rgb != 0xffffff)
                    throw new Exception(String.format("pixel (%d,%d) is %06x, not black or white",
                        x, y, rgb));
                k.px[y * k.width + x] = (byte) (rgb == 0 ? 1 : 0);
            }
        }
        return k;
    }

    static BufferedImage toImage(Ink k, boolean whiteFirst) {
        BufferedImage img;
        if (whiteFirst) {
            byte[] v = {(byte) 255, 0};
            img = new BufferedImage(k.width, k.height, BufferedImage.TYPE_BYTE_BINARY,
                new IndexColorModel(1, 2, v, v, v));
        } else {
            img = new BufferedImage(k.width, k.height, BufferedImage.TYPE_BYTE_BINARY);
        }
        WritableRaster r = img.getRaster();
        for (int y = 0; y < k.height; y++)
            for (int x = 0; x < k.width; x++) {
                boolean black = k.px[y * k.width + x] != 0;
                r.setSample(x, y, 0, black == whiteFirst ? 1 : 0);
            }
        return img;
    }

    static ImageReader tiffReader() {
        return ImageIO.getImageReadersByFormatName("tiff").next();
    }

    static long tag(TIFFDirectory d, int number) {
        TIFFField f = d.getTIFFField(number);
        return f == null ? -1 : f.getAsLong(0);
    }

    static void write(List<String> lines) throws Exception {
        ImageWriter w = ImageIO.getImageWritersByFormatName("tiff").next();
        BaselineTIFFTagSet base = BaselineTIFFTagSet.getInstance();
        for (String line : lines) {
            if (line.isEmpty()) continue;
            String[] f = line.split("\t");
            Ink pic = readInk(f[0]);
            File out = new File(f[1]);
            long t4 = Long.parseLong(f[3]), rps = Long.parseLong(f[4]);
            int photometric = Integer.parseInt(f[6]);
            BufferedImage img = toImage(pic, f[5].equals("wb"));
            ImageWriteParam p = w.getDefaultWriteParam();
            p.setCompressionMode(ImageWriteParam.MODE_EXPLICIT);
            p.setCompressionType(f[2]);
            // The writer takes T4Options (2-D coding, fill bits) and RowsPerStrip
            // from the image metadata it is handed.
            IIOMetadata md = w.getDefaultImageMetadata(new ImageTypeSpecifier(img), p);
            TIFFDirectory d = TIFFDirectory.createFromMetadata(md);
            if (t4 >= 0)
                d.addTIFFField(new TIFFField(base.getTag(BaselineTIFFTagSet.TAG_T4_OPTIONS),
                    TIFFTag.TIFF_LONG, 1, new long[] {t4}));
            if (rps > 0)
                d.addTIFFField(new TIFFField(base.getTag(BaselineTIFFTagSet.TAG_ROWS_PER_STRIP),
                    TIFFTag.TIFF_LONG, 1, new long[] {rps}));
            if (photometric >= 0)
                d.addTIFFField(new TIFFField(
                    base.getTag(BaselineTIFFTagSet.TAG_PHOTOMETRIC_INTERPRETATION),
                    TIFFTag.TIFF_SHORT, 1, new char[] {(char) photometric}));
            out.delete();
            try (ImageOutputStream os = ImageIO.createImageOutputStream(out)) {
                w.setOutput(os);
                w.write(null, new IIOImage(img, null, d.getAsMetadata()), p);
            } catch (Exception e) {
                System.out.println("UNWRITABLE " + f[1] + ": " + e);
                out.delete();
                continue;
            }
            ImageReader r = tiffReader();
            try (ImageInputStream in = ImageIO.createImageInputStream(out)) {
                r.setInput(in);
                TIFFDirectory got = TIFFDirectory.createFromMetadata(r.getImageMetadata(0));
                System.out.println("WROTE " + f[1] + " " + tag(got, 259) + " " + tag(got, 292)
                    + " " + tag(got, 278) + " " + tag(got, 262));
                try {
                    writeInk(f[1] + ".jdk", fromImage(r.read(0)));
                } catch (Exception e) {
                    System.out.println("UNREADABLE " + f[1] + ": " + e);
                }
            } finally {
                r.dispose();
            }
        }
        w.dispose();
    }

    static String compare(Ink got, Ink want) {
        if (got.width != want.width || got.height != want.height)
            return "size " + got.width + "x" + got.height + ", expected " + want.width + "x"
                + want.height;
        for (int i = 0; i < got.px.length; i++)
            if (got.px[i] != want.px[i])
                return String.format("first differing pixel (%d,%d): %s, expected %s",
                    i % got.width, i / got.width, got.px[i] != 0 ? "black" : "white",
                    want.px[i] != 0 ? "black" : "white");
        return null;
    }

    static int read(List<String> lines) throws Exception {
        int pages = 0, failures = 0;
        for (String line : lines) {
            if (line.isEmpty()) continue;
            String[] f = line.split("\t");
            int page = Integer.parseInt(f[1]);
            pages++;
            String problem;
            ImageReader r = tiffReader();
            try (ImageInputStream in = ImageIO.createImageInputStream(new File(f[0]))) {
                r.setInput(in);
                problem = compare(fromImage(r.read(page)), readInk(f[2]));
            } catch (Exception e) {
                problem = "cannot decode: " + e;
            } finally {
                r.dispose();
            }
            if (problem == null) {
                System.out.println("OK " + f[0] + " " + page);
            } else {
                failures++;
                System.out.println("FAIL " + f[0] + " " + page + ": " + problem);
            }
        }
        System.out.println("SUMMARY pages=" + pages + " failures=" + failures);
        return failures == 0 ? 0 : 1;
    }

    public static void main(String[] args) throws Exception {
        if (args.length != 2) {
            System.err.println("usage: FaxCheck write|read <manifest>");
            System.exit(2);
        }
        List<String> lines = Files.readAllLines(Paths.get(args[1]));
        if (args[0].equals("write")) {
            write(lines);
        } else if (args[0].equals("read")) {
            System.exit(read(lines));
        } else {
            System.err.println("usage: FaxCheck write|read <manifest>");
            System.exit(2);
        }
    }
}
