// The JDK side of the RGBA page tests (tests/rgba_independent_test.cpp).
//
// usage: java RgbaCheck write OUTDIR
//   Writes TIFF files with javax.imageio's TIFF writer, one per kind of page,
//   compression and layout; prints one line per file written: NAME (the file
//   is OUTDIR/NAME.tif). A case the writer refuses is named on stderr.
// usage: java RgbaCheck read FILE...
//   Decodes the first page of each file with javax.imageio's TIFF reader and
//   puts the raster's samples (never the reader's own colour conversion of
//   them, which BufferedImage.getRGB would apply) through the RGBA
//   conversion the library documents in tessera.h (associated alpha divided
//   out at the samples' own precision, as Go does). Writes FILE.jdk.rgba: a
//   4-byte big-endian width and height, then R, G, B, A bytes per pixel, top
//   row first. Prints one line per file: "OK FILE" or "ERROR FILE: why".
//   Two kinds of page come from the reader with part of the conversion
//   done, and their samples are taken as they are: YCbCr pages (JPEG or
//   not) as RGB, and MinIsWhite pages with every sample already inverted.

import java.awt.Transparency;
import java.awt.color.ColorSpace;
import java.awt.image.BufferedImage;
import java.awt.image.ColorModel;
import java.awt.image.ComponentColorModel;
import java.awt.image.DataBuffer;
import java.awt.image.IndexColorModel;
import java.awt.image.Raster;
import java.awt.image.WritableRaster;
import java.io.File;
import java.io.FileOutputStream;
import java.io.IOException;
import java.util.Iterator;
import java.util.LinkedHashMap;
import java.util.Map;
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

public class RgbaCheck {
    // ------------------------------------------------------------------
    // Writing
    // ------------------------------------------------------------------
    static final int W = 45, H = 37;

    // A sample of band b at (x, y) spread over 0..max: gradients with a
    // scatter, reaching 0 and max on the picture.
    static long sample(int x, int y, int b, long max) {
        if (x == 0 && y == b) return 0;
        if (x == 1 && y == b) return max;
        long v = (long) x * 977 + (long) y * 1231 + (long) b * 4099 + ((long) x * y * 37) % 613;
        return (v * (max / 255 + 1) * 7 + (x * 31 + y * 17) % 97) % (max + 1);
    }

    // Alpha: opaque and transparent pixels, and every level between.
    static long alpha(int x, int y, long max) {
        if (y == H - 1) return max;
        if (y == H - 2 && x < 10) return 0;
        return sample(x, y, 7, max);
    }

    static BufferedImage component(ColorSpace cs, boolean alpha, boolean pre, int type) {
        ColorModel cm = new ComponentColorModel(cs, alpha, pre,
            alpha ? Transparency.TRANSLUCENT : Transparency.OPAQUE, type);
        return new BufferedImage(cm, cm.createCompatibleWritableRaster(W, H), pre, null);
    }

    // Colour bands from the pattern; alpha last; premultiplied colour never
    // above alpha.
    static BufferedImage fill(BufferedImage img, long max, boolean alpha, boolean pre) {
        WritableRaster r = img.getRaster();
        int colours = r.getNumBands() - (alpha ? 1 : 0);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                long a = alpha ? alpha(x, y, max) : max;
                for (int b = 0; b < colours; b++) {
                    long v = sample(x, y, b, max);
                    r.setSample(x, y, b, (int) (pre ? v % (a + 1) : v));
                }
                if (alpha) r.setSample(x, y, colours, (int) a);
            }
        return img;
    }

    static BufferedImage floats(ColorSpace cs) {
        BufferedImage img = component(cs, false, false, DataBuffer.TYPE_FLOAT);
        WritableRaster r = img.getRaster();
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                for (int b = 0; b < r.getNumBands(); b++)
                    // -0.2 to 1.2: both clamps are reached.
                    r.setSample(x, y, b, (float) (sample(x, y, b, 100000) / 100000.0 * 1.4 - 0.2));
        return img;
    }

    static BufferedImage indexed(int bits, int seed) {
        int n = 1 << bits;
        byte[] red = new byte[n], green = new byte[n], blue = new byte[n];
        for (int i = 0; i < n; i++) {
            red[i] = (byte) (i * 255 / (n - 1));
            green[i] = (byte) ((i * 97 + seed) % 256);
            blue[i] = (byte) (255 - (i * 53 + seed * 3) % 256);
        }
        IndexColorModel cm = new IndexColorModel(bits, n, red, green, blue);
        BufferedImage img = bits == 8 ? new BufferedImage(W, H, BufferedImage.TYPE_BYTE_INDEXED, cm)
                                      : new BufferedImage(W, H, BufferedImage.TYPE_BYTE_BINARY, cm);
        WritableRaster r = img.getRaster();
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) r.setSample(x, y, 0, (int) sample(x, y, 0, n - 1));
        return img;
    }

    static BufferedImage bilevel() {
        BufferedImage img = new BufferedImage(W, H, BufferedImage.TYPE_BYTE_BINARY);
        WritableRaster r = img.getRaster();
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                r.setSample(x, y, 0, (x / 3 + y / 2) % 3 == 0 || (x * y) % 7 == 1 ? 1 : 0);
        return img;
    }

    // CMYK samples as they are: the writer only needs the colour space's
    // type to write a separated page.
    static final ColorSpace CMYK = new ColorSpace(ColorSpace.TYPE_CMYK, 4) {
        public float[] toRGB(float[] v) {
            return new float[] {(1 - v[0]) * (1 - v[3]), (1 - v[1]) * (1 - v[3]),
                                (1 - v[2]) * (1 - v[3])};
        }
        public float[] fromRGB(float[] v) { return new float[] {1 - v[0], 1 - v[1], 1 - v[2], 0}; }
        public float[] toCIEXYZ(float[] v) {
            return ColorSpace.getInstance(ColorSpace.CS_sRGB).toCIEXYZ(toRGB(v));
        }
        public float[] fromCIEXYZ(float[] v) {
            return fromRGB(ColorSpace.getInstance(ColorSpace.CS_sRGB).fromCIEXYZ(v));
        }
    };

    static BufferedImage gray8() {
        return fill(new BufferedImage(W, H, BufferedImage.TYPE_BYTE_GRAY), 255, false, false);
    }

    static BufferedImage gray16() {
        return fill(new BufferedImage(W, H, BufferedImage.TYPE_USHORT_GRAY), 65535, false, false);
    }

    static BufferedImage rgb8() {
        return fill(new BufferedImage(W, H, BufferedImage.TYPE_3BYTE_BGR), 255, false, false);
    }

    static void write(String dir, String name, BufferedImage img, String compression, boolean tiled,
                      Map<Integer, Integer> fields) throws IOException {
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
        // Tags the writer takes from the page's metadata: RowsPerStrip,
        // Predictor, PhotometricInterpretation.
        IIOMetadata md = writer.getDefaultImageMetadata(new ImageTypeSpecifier(img), p);
        TIFFDirectory tags = TIFFDirectory.createFromMetadata(md);
        for (Map.Entry<Integer, Integer> f : fields.entrySet()) {
            TIFFTag tag = BaselineTIFFTagSet.getInstance().getTag(f.getKey());
            tags.addTIFFField(new TIFFField(tag, TIFFTag.TIFF_SHORT, 1,
                                            new char[] {(char) f.getValue().intValue()}));
        }
        File file = new File(dir, name + ".tif");
        file.delete();
        try (ImageOutputStream os = ImageIO.createImageOutputStream(file)) {
            writer.setOutput(os);
            writer.write(null, new IIOImage(img, null, tags.getAsMetadata()), p);
        } catch (Exception e) {
            System.err.println("skipped " + name + ": " + e);
            file.delete();
            return;
        } finally {
            writer.dispose();
        }
        System.out.println(name);
    }

    static Map<Integer, Integer> tags(int... kv) {
        Map<Integer, Integer> m = new LinkedHashMap<>();
        for (int i = 0; i + 1 < kv.length; i += 2) m.put(kv[i], kv[i + 1]);
        return m;
    }

    static final int ROWS_PER_STRIP = 278, PREDICTOR = 317, PHOTOMETRIC = 262;

    static void writeAll(String dir) throws IOException {
        ColorSpace srgb = ColorSpace.getInstance(ColorSpace.CS_sRGB);
        ColorSpace gray = ColorSpace.getInstance(ColorSpace.CS_GRAY);
        Map<Integer, Integer> strips5 = tags(ROWS_PER_STRIP, 5);
        // Every scheme the writer offers over gray and RGB, in strips of 5
        // rows and in 16 x 16 tiles.
        String[][] schemes = {{"none", null}, {"packbits", "PackBits"}, {"lzw", "LZW"},
                              {"deflate", "Deflate"}, {"zlib", "ZLib"}, {"jpeg", "JPEG"}};
        for (String[] s : schemes)
            for (boolean tiled : new boolean[] {false, true}) {
                String t = tiled ? "_tiled" : "_strips";
                Map<Integer, Integer> f = tiled ? tags() : strips5;
                write(dir, "gray8_" + s[0] + t, gray8(), s[1], tiled, f);
                write(dir, "rgb8_" + s[0] + t, rgb8(), s[1], tiled, f);
            }
        // Horizontal differencing where the writer offers it.
        for (String[] s : new String[][] {{"lzw", "LZW"}, {"deflate", "Deflate"}, {"zlib", "ZLib"}})
            write(dir, "rgb8_" + s[0] + "_pred2", rgb8(), s[1], false,
                  tags(ROWS_PER_STRIP, 5, PREDICTOR, 2));
        write(dir, "gray16_lzw_pred2", gray16(), "LZW", false, tags(PREDICTOR, 2));
        write(dir, "rgb16_deflate_pred2",
              fill(component(srgb, false, false, DataBuffer.TYPE_USHORT), 65535, false, false),
              "Deflate", false, tags(PREDICTOR, 2));

        // The other kinds of page, uncompressed in strips and LZW in tiles.
        Map<String, BufferedImage> kinds = new LinkedHashMap<>();
        kinds.put("gray16", gray16());
        kinds.put("rgb16", fill(component(srgb, false, false, DataBuffer.TYPE_USHORT), 65535, false,
                                false));
        kinds.put("rgba8_unassoc",
                  fill(new BufferedImage(W, H, BufferedImage.TYPE_4BYTE_ABGR), 255, true, false));
        kinds.put("rgba8_assoc", fill(new BufferedImage(W, H, BufferedImage.TYPE_4BYTE_ABGR_PRE),
                                      255, true, true));
        kinds.put("rgba16_unassoc",
                  fill(component(srgb, true, false, DataBuffer.TYPE_USHORT), 65535, true, false));
        kinds.put("rgba16_assoc",
                  fill(component(srgb, true, true, DataBuffer.TYPE_USHORT), 65535, true, true));
        kinds.put("palette8", indexed(8, 11));
        kinds.put("palette4", indexed(4, 5));
        kinds.put("palette2", indexed(2, 3));
        kinds.put("bilevel", bilevel());
        kinds.put("float32_gray", floats(gray));
        kinds.put("float32_rgb", floats(srgb));
        kinds.put("cmyk8",
                  fill(component(CMYK, false, false, DataBuffer.TYPE_BYTE), 255, false, false));
        kinds.put("cmyk16",
                  fill(component(CMYK, false, false, DataBuffer.TYPE_USHORT), 65535, false, false));
        // Java's only 32-bit integer samples are signed, which the library refuses.
        kinds.put("int32_gray", fill(component(gray, false, false, DataBuffer.TYPE_INT),
                                     Integer.MAX_VALUE, false, false));
        for (Map.Entry<String, BufferedImage> k : kinds.entrySet()) {
            write(dir, k.getKey() + "_none_strips", k.getValue(), null, false, strips5);
            write(dir, k.getKey() + "_lzw_tiled", k.getValue(), "LZW", true, tags());
        }
        // MinIsWhite: the writer stores the gray picture inverted.
        write(dir, "miniswhite8_none_strips", gray8(), null, false,
              tags(ROWS_PER_STRIP, 5, PHOTOMETRIC, 0));
        // YCbCr without JPEG: the writer converts the RGB picture itself.
        for (String[] s : new String[][] {{"none", null}, {"lzw", "LZW"}})
            write(dir, "ycbcr8_" + s[0] + "_strips", rgb8(), s[1], false,
                  tags(ROWS_PER_STRIP, 5, PHOTOMETRIC, 6));
        // The fax schemes, on a bilevel picture.
        String[][] fax = {{"ccittrle", "CCITT RLE"}, {"t4", "CCITT T.4"}, {"t6", "CCITT T.6"}};
        for (String[] s : fax) write(dir, "bilevel_" + s[0], bilevel(), s[1], false, strips5);
    }

    // ------------------------------------------------------------------
    // Reading
    // ------------------------------------------------------------------

    // An integer sample of `bits` bits to 8 bits, rounded to the nearest.
    static int scale(long v, int bits) {
        long max = bits >= 64 ? Long.MAX_VALUE : (1L << bits) - 1;
        return (int) ((2 * v * 255 + max) / (2 * max));
    }

    // A floating-point sample: 0..1 clamped, then to 0..255 rounded.
    static int scaleFloat(double v) {
        if (!(v > 0)) return 0; // NaN too
        if (v >= 1) return 255;
        return (int) Math.floor(v * 255 + 0.5);
    }

    static int field(TIFFDirectory d, int tag, int index, int dflt) {
        TIFFField f = d.getTIFFField(tag);
        return f == null || index >= f.getCount() ? dflt : f.getAsInt(index);
    }

    static byte[] convert(String path) throws Exception {
        Iterator<ImageReader> it = ImageIO.getImageReadersByFormatName("tiff");
        ImageReader reader = it.next();
        Raster r;
        TIFFDirectory d;
        try (ImageInputStream in = ImageIO.createImageInputStream(new File(path))) {
            reader.setInput(in);
            d = TIFFDirectory.createFromMetadata(reader.getImageMetadata(0));
            r = reader.read(0).getRaster();
        } finally {
            reader.dispose();
        }
        final int photometric = field(d, 262, 0, -1);
        final int bits = field(d, 258, 0, 1);
        final int format = field(d, 339, 0, 1);
        final int spp = field(d, 277, 0, 1);
        final int extra = field(d, 338, 0, 0);
        final int inkset = field(d, 332, 0, 1);
        final int w = r.getWidth(), h = r.getHeight();
        if (format != 1 && format != 3) throw new Exception("sample format " + format);
        if (format == 3 && bits != 32 && bits != 64)
            throw new Exception("float of " + bits + " bits");
        final boolean isFloat = format == 3;
        int colours;
        switch (photometric) {
        case 0: // the reader inverted the samples: 0 is black
        case 1: case 3: colours = 1; break;
        case 2: case 6: colours = 3; break;
        case 5:
            if (inkset != 1) throw new Exception("InkSet " + inkset);
            colours = 4;
            break;
        default: throw new Exception("photometric " + photometric);
        }
        // Alpha: the first extra sample, when ExtraSamples says it is one.
        final boolean hasAlpha = spp > colours && (extra == 1 || extra == 2);
        final boolean associated = hasAlpha && extra == 1;
        if (r.getNumBands() < colours + (hasAlpha ? 1 : 0))
            throw new Exception("the raster has " + r.getNumBands() + " bands");
        int[] map = null;
        if (photometric == 3) {
            TIFFField cm = d.getTIFFField(320);
            int n = 1 << bits;
            boolean eightBit = true; // a map of 8-bit values is used as is
            for (int i = 0; i < 3 * n; i++) eightBit &= cm.getAsInt(i) <= 255;
            map = new int[3 * n];
            for (int i = 0; i < 3 * n; i++)
                map[i] = eightBit ? cm.getAsInt(i) : scale(cm.getAsInt(i), 16);
        }
        ByteArrayOutput out = new ByteArrayOutput(w, h);
        double[] px = new double[r.getNumBands()];
        int[] c = new int[4];
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                r.getPixel(x, y, px);
                // Samples as unsigned integers of `bits` bits, or floats.
                long[] v = new long[px.length];
                for (int b = 0; b < px.length; b++) {
                    v[b] = (long) px[b];
                    if (bits == 32 && !isFloat) v[b] &= 0xFFFFFFFFL;
                }
                int a = 255;
                if (hasAlpha)
                    a = isFloat ? scaleFloat(px[colours]) : scale(v[colours], bits);
                if (photometric == 6) {
                    // The reader's own YCbCr to RGB conversion: 8-bit RGB.
                    for (int b = 0; b < 3; b++) c[b] = (int) v[b];
                } else if (photometric == 3) {
                    int i = (int) v[0];
                    c[0] = map[i];
                    c[1] = map[(1 << bits) + i];
                    c[2] = map[2 * (1 << bits) + i];
                } else {
                    for (int b = 0; b < colours; b++) {
                        if (isFloat) {
                            c[b] = scaleFloat(px[b]);
                        } else if (associated) {
                            // Straight colour: sample / alpha at the samples' own
                            // precision, as Go divides too.
                            long al = v[colours];
                            c[b] = al == 0 ? 0
                                           : (int) Math.min(255, (2 * v[b] * 255 + al) / (2 * al));
                        } else {
                            c[b] = scale(v[b], bits);
                        }
                    }
                    if (photometric <= 1) c[1] = c[2] = c[0];
                    if (photometric == 5) {
                        // (255-C)(255-K)/255, to the nearest integer.
                        int k = c[3];
                        for (int b = 0; b < 3; b++)
                            c[b] = ((255 - c[b]) * (255 - k) * 2 + 255) / 510;
                    }
                }
                out.put(c[0], c[1], c[2], a);
            }
        return out.bytes;
    }

    static final class ByteArrayOutput {
        final byte[] bytes;
        int at = 8;
        ByteArrayOutput(int w, int h) {
            bytes = new byte[8 + 4 * w * h];
            for (int i = 0; i < 4; i++) {
                bytes[i] = (byte) (w >>> (24 - 8 * i));
                bytes[4 + i] = (byte) (h >>> (24 - 8 * i));
            }
        }
        void put(int r, int g, int b, int a) {
            bytes[at++] = (byte) r;
            bytes[at++] = (byte) g;
            bytes[at++] = (byte) b;
            bytes[at++] = (byte) a;
        }
    }

    public static void main(String[] args) throws Exception {
        if (args.length == 2 && args[0].equals("write")) {
            writeAll(args[1]);
            return;
        }
        if (args.length < 1 || !args[0].equals("read")) {
            System.err.println("usage: RgbaCheck write OUTDIR | read FILE...");
            System.exit(2);
        }
        for (int i = 1; i < args.length; i++) {
            try {
                byte[] rgba = convert(args[i]);
                try (FileOutputStream os = new FileOutputStream(args[i] + ".jdk.rgba")) {
                    os.write(rgba);
                }
                System.out.println("OK " + args[i]);
            } catch (Throwable e) {
                System.out.println("ERROR " + args[i] + ": " + e.toString().replace('\n', ' '));
            }
        }
    }
}
