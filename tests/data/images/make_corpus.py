#!/usr/bin/env python3
"""Regenerates the image sample corpus in this folder.

Needs ImageMagick 6 (`convert-im6.q16`, Debian package imagemagick) and a C++ compiler
with libopenexr-dev for the OpenEXR samples; nothing here is used at build or test time.
Every sample shows the same 5 x 3 pattern (see tests/cpp/images/pattern.hpp), so the
tests can check pixels exactly (lossless formats) or within a tolerance (lossy ones).
"""
import os
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
IM = "convert-im6.q16"
W, H = 5, 3


def rgba8(x, y):
    return (40 * x + 20, 80 * y + 30, 200 - 30 * x - 20 * y, 250 - 30 * x - 40 * y)


def gray8(x, y):
    return 40 * x + 30 * y + 10


def rgba16(x, y):
    return (12000 * x + 300 * y + 7, 65535 - 9000 * x - 100 * y, 1000 * y + 5 * x, 65535 - 5000 * x - 7000 * y)


def gray16(x, y):
    return 10000 * x + 2000 * y + 1


def pam(path, depth, maxval, tupltype, pixel):
    with open(path, "wb") as f:
        f.write(f"P7\nWIDTH {W}\nHEIGHT {H}\nDEPTH {depth}\nMAXVAL {maxval}\nTUPLTYPE {tupltype}\nENDHDR\n".encode())
        fmt = ">H" if maxval > 255 else ">B"
        for y in range(H):
            for x in range(W):
                for v in pixel(x, y):
                    f.write(struct.pack(fmt, v))


def out(name):
    return os.path.join(HERE, name)


def im(*args):
    subprocess.run([IM, *args], check=True)


def make_sources(tmp):
    src = {}
    src["rgb8"] = os.path.join(tmp, "rgb8.pam")
    pam(src["rgb8"], 3, 255, "RGB", lambda x, y: rgba8(x, y)[:3])
    src["rgba8"] = os.path.join(tmp, "rgba8.pam")
    pam(src["rgba8"], 4, 255, "RGB_ALPHA", rgba8)
    src["gray8"] = os.path.join(tmp, "gray8.pam")
    pam(src["gray8"], 1, 255, "GRAYSCALE", lambda x, y: (gray8(x, y),))
    src["graya8"] = os.path.join(tmp, "graya8.pam")
    pam(src["graya8"], 2, 255, "GRAYSCALE_ALPHA", lambda x, y: (gray8(x, y), rgba8(x, y)[3]))
    src["rgb16"] = os.path.join(tmp, "rgb16.pam")
    pam(src["rgb16"], 3, 65535, "RGB", lambda x, y: rgba16(x, y)[:3])
    src["rgba16"] = os.path.join(tmp, "rgba16.pam")
    pam(src["rgba16"], 4, 65535, "RGB_ALPHA", rgba16)
    src["gray16"] = os.path.join(tmp, "gray16.pam")
    pam(src["gray16"], 1, 65535, "GRAYSCALE", lambda x, y: (gray16(x, y),))
    return src


def make_png(src):
    im(src["rgb8"], "-define", "png:color-type=2", "PNG24:" + out("rgb8.png"))
    im(src["rgba8"], "-define", "png:color-type=6", "PNG32:" + out("rgba8.png"))
    im(src["gray8"], "-define", "png:color-type=0", "-define", "png:bit-depth=8", out("gray8.png"))
    im(src["graya8"], "-define", "png:color-type=4", "-define", "png:bit-depth=8", out("graya8.png"))
    im(src["rgb16"], "-depth", "16", "-define", "png:color-type=2", "PNG48:" + out("rgb16.png"))
    im(src["rgba16"], "-depth", "16", "-define", "png:color-type=6", "PNG64:" + out("rgba16.png"))
    im(src["gray16"], "-depth", "16", "-define", "png:color-type=0", out("gray16.png"))
    im(src["rgb8"], "PNG8:" + out("palette.png"))
    im(src["rgb8"], "-interlace", "PNG", "PNG24:" + out("interlaced.png"))


def make_jpeg(src):
    im(src["rgb8"], "-quality", "100", "-sampling-factor", "1x1", out("rgb.jpg"))
    im(src["gray8"], "-quality", "100", out("gray.jpg"))
    im(src["rgb8"], "-quality", "100", "-sampling-factor", "1x1", "-interlace", "JPEG", out("progressive.jpg"))
    im(src["rgb8"], "-quality", "100", "-colorspace", "CMYK", out("cmyk.jpg"))


def make_others(src, tmp):
    im(src["rgb8"], out("rgb.gif"))
    im(src["rgba8"], "-channel", "A", "-threshold", "60%", "+channel", out("transparent.gif"))
    im(src["rgba8"], "-define", "webp:lossless=true", out("lossless_rgba.webp"))
    im(src["rgb8"], "-quality", "100", out("lossy.webp"))
    im(src["rgb8"], "-compress", "lzw", out("rgb8_lzw.tif"))
    im(src["rgba8"], "-compress", "zip", out("rgba8_zip.tif"))
    im(src["gray16"], "-depth", "16", "-compress", "none", out("gray16.tif"))
    im(src["rgb16"], "-depth", "16", "-compress", "zip", "-define", "tiff:tile-geometry=16x16", out("rgb16_tiled.tif"))
    im(src["rgb8"], "-type", "Palette", out("palette.tif"))
    # taller than one band of libtiff's RGBA reader
    im("-size", "1024x2100", "gradient:red-blue", "+dither", "-colors", "200", "PNG24:" + out("palette_bands.png"))
    im(out("palette_bands.png"), "-type", "Palette", "-compress", "lzw", out("palette_bands.tif"))
    im(src["gray8"], "-threshold", "50%", "-type", "Bilevel", "-compress", "group4", out("bilevel.tif"))
    im(src["rgb8"], "-define", "dds:compression=none", out("rgb_uncompressed.dds"))
    im(src["rgba8"], "-define", "dds:compression=none", out("rgba_uncompressed.dds"))
    im(src["rgb8"], "-define", "dds:compression=dxt1", "-define", "dds:mipmaps=0", out("dxt1.dds"))
    im(src["rgba8"], "-define", "dds:compression=dxt5", "-define", "dds:mipmaps=0", out("dxt5.dds"))
    for name in ("dxt1.dds", "dxt5.dds"):  # ImageMagick's decoding, to check ours against
        im(out(name), "-depth", "8", "RGBA:" + out(name + ".rgba"))
    im(src["rgb8"], "BMP3:" + out("rgb24.bmp"))
    im(src["rgba8"], "-define", "bmp:format=bmp4", out("rgba32.bmp"))
    im(src["rgb8"], "-type", "Palette", "BMP3:" + out("palette.bmp"))
    im(src["rgb8"], "-type", "Palette", "-compress", "RLE", "BMP3:" + out("rle8.bmp"))
    im(src["rgba8"], out("rgba32.ico"))
    im(src["rgb8"], out("rgb.hdr"))
    im(src["rgb8"], "-resize", "16x3!", out("wide_rle.hdr"))
    im(src["rgb8"], out("rgb.pcx"))
    try:
        im(src["rgb8"], out("rgb.avif"))
    except subprocess.CalledProcessError:
        pass


def make_pnm(src):
    im(src["rgb8"], "-compress", "none", out("rgb_ascii.ppm"))
    im(src["rgb8"], out("rgb_raw.ppm"))
    im(src["gray8"], out("gray_raw.pgm"))
    im(src["gray16"], "-depth", "16", out("gray16_raw.pgm"))
    im(src["gray8"], "-threshold", "50%", "-compress", "none", out("bitmap_ascii.pbm"))
    im(src["gray8"], "-threshold", "50%", out("bitmap_raw.pbm"))
    for name in ("rgba8", "graya8", "rgba16"):
        with open(src[name], "rb") as f, open(out(name + ".pam"), "wb") as g:
            g.write(f.read())
    # maxval 15: samples scale to the full 8-bit range
    with open(out("maxval15.pgm"), "wb") as f:
        f.write(b"P2\n# four-bit gray\n5 3\n15\n")
        for y in range(H):
            f.write((" ".join(str((x + 5 * y) % 16) for x in range(W)) + "\n").encode())


def make_farbfeld():
    with open(out("rgba16.ff"), "wb") as f:
        f.write(b"farbfeld" + struct.pack(">II", W, H))
        for y in range(H):
            for x in range(W):
                f.write(struct.pack(">4H", *rgba16(x, y)))


def make_ico_with_png():
    with open(out("rgba8.png"), "rb") as f:
        png = f.read()
    entry = struct.pack("<BBBBHHII", W, H, 0, 0, 1, 32, len(png), 6 + 16)
    with open(out("png_inside.ico"), "wb") as f:
        f.write(struct.pack("<HHH", 0, 1, 1) + entry + png)


def make_ico_with_palette():
    # A 4-bit bitmap entry whose 1-bit mask makes the top-left pixel transparent.
    palette = [(0, 0, 0), (255, 0, 0), (0, 255, 0), (0, 0, 255)] + [(0, 0, 0)] * 12
    rows_xor = []
    rows_and = []
    for y in reversed(range(H)):  # bottom-up
        idx = [(x + y) % 4 for x in range(W)]
        packed = bytes((idx[i] << 4) | (idx[i + 1] if i + 1 < W else 0) for i in range(0, W, 2))
        rows_xor.append(packed + b"\0" * (-len(packed) % 4))
        mask = 0x80 if y == 0 else 0
        rows_and.append(bytes([mask]) + b"\0" * 3)
    header = struct.pack("<IiiHHIIiiII", 40, W, 2 * H, 1, 4, 0, 0, 0, 0, 16, 0)
    pal = b"".join(bytes([b, g, r, 0]) for r, g, b in palette)
    body = header + pal + b"".join(rows_xor) + b"".join(rows_and)
    entry = struct.pack("<BBBBHHII", W, H, 16, 0, 1, 4, len(body), 6 + 16)
    with open(out("palette4.ico"), "wb") as f:
        f.write(struct.pack("<HHH", 0, 1, 1) + entry + body)


EXR_SOURCE = r"""
#include <ImfRgbaFile.h>
#include <ImfOutputFile.h>
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <tiffio.h>
#include <vector>
int main(int, char** argv) {
  {  // 32-bit float RGB TIFF, the same samples as rgb_float.exr
    TIFF* t = TIFFOpen(argv[3], "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 5);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 3);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 32);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
    for (int y = 0; y < 3; ++y) {
      float row[15];
      for (int x = 0; x < 5; ++x) row[x * 3] = 0.1f * x, row[x * 3 + 1] = 100.0f * y, row[x * 3 + 2] = -1.5f;
      TIFFWriteScanline(t, row, y, 0);
    }
    TIFFClose(t);
  }
  const int W = 5, H = 3;
  {  // half RGBA through the RGBA interface, ZIP compressed
    std::vector<Imf::Rgba> px(W * H);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) px[y * W + x] = Imf::Rgba(0.25f * x, 0.5f * y, 2.0f + x, 1.0f - 0.125f * y);
    Imf::RgbaOutputFile f(argv[1], W, H, Imf::WRITE_RGBA, 1, Imath::V2f(0, 0), 1, Imf::INCREASING_Y, Imf::ZIP_COMPRESSION);
    f.setFrameBuffer(px.data(), 1, W);
    f.writePixels(H);
  }
  {  // 32-bit float RGB, uncompressed
    Imf::Header header(W, H);
    header.compression() = Imf::NO_COMPRESSION;
    for (const char* c : {"R", "G", "B"}) header.channels().insert(c, Imf::Channel(Imf::FLOAT));
    std::vector<float> px(W * H * 3);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        px[(y * W + x) * 3 + 0] = 0.1f * x;
        px[(y * W + x) * 3 + 1] = 100.0f * y;
        px[(y * W + x) * 3 + 2] = -1.5f;
      }
    Imf::OutputFile f(argv[2], header);
    Imf::FrameBuffer fb;
    const char* names[] = {"R", "G", "B"};
    for (int c = 0; c < 3; ++c)
      fb.insert(names[c], Imf::Slice(Imf::FLOAT, (char*)(px.data() + c), 12, 12 * W));
    f.setFrameBuffer(fb);
    f.writePixels(H);
  }
}
"""


def make_exr(tmp):
    src = os.path.join(tmp, "exr.cpp")
    exe = os.path.join(tmp, "exr")
    with open(src, "w") as f:
        f.write(EXR_SOURCE)
    subprocess.run(["g++", "-std=c++17", "-I/usr/include/OpenEXR", "-I/usr/include/Imath", src, "-o", exe,
                    "-lOpenEXR-3_1", "-lImath-3_1", "-lIex-3_1", "-ltiff"], check=True)
    subprocess.run([exe, out("rgba_half.exr"), out("rgb_float.exr"), out("rgb_float.tif")], check=True)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        src = make_sources(tmp)
        make_png(src)
        make_jpeg(src)
        make_others(src, tmp)
        make_pnm(src)
        make_farbfeld()
        make_ico_with_png()
        make_ico_with_palette()
        make_exr(tmp)


if __name__ == "__main__":
    main()
