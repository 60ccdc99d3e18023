// Outside check: decodes every page of a TIFF file with the npm package
// geotiff (its own Zstandard, Deflate and predictor decoders) and writes
// each page's samples, pixel-interleaved, for the tests to compare.
//
//   node geotiff_read.cjs MODULES_DIR FILE OUT_DIR
//
// MODULES_DIR is the node_modules folder holding geotiff. For page N it
// prints "page N WIDTH HEIGHT SAMPLES BITS COMPRESSION PREDICTOR" and writes
// OUT_DIR/page_N.bin: one byte per sample up to 8 bits, host-order words
// above.
'use strict';
const fs = require('fs');
const path = require('path');
const { createRequire } = require('module');

const [modules, file, outDir] = process.argv.slice(2);
const geotiff = createRequire(path.join(modules, 'outside.js'))('geotiff');

async function main() {
    const bytes = fs.readFileSync(file);
    const data = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
    const tiff = await geotiff.fromArrayBuffer(data);
    const count = await tiff.getImageCount();
    for (let i = 0; i < count; i++) {
        const image = await tiff.getImage(i);
        const samples = await image.readRasters({ interleave: true });
        const fd = image.fileDirectory;
        const get = (name) => (typeof fd.getValue === 'function' ? fd.getValue(name) : fd[name]);
        const bits = get('BitsPerSample');
        const out = Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength);
        fs.writeFileSync(path.join(outDir, `page_${i}.bin`), out);
        console.log(['page', i, image.getWidth(), image.getHeight(), image.getSamplesPerPixel(),
            Array.isArray(bits) || ArrayBuffer.isView(bits) ? bits[0] : bits,
            get('Compression'), get('Predictor') || 1].join(' '));
    }
}

main().catch((e) => {
    console.error(e && e.stack ? e.stack : String(e));
    process.exit(1);
});
