#pragma once

// A real "decompression bomb" for tests: a valid PNG whose black RGB pixels are compressed at
// deflate's utmost ratio (about 1000:1), so 60000 x 60000 pixels take 10 MB. Decoded scaled, as a
// thumbnail is, it passes Qt's allocation limit and keeps a core busy for half a minute; a test that
// ends at once shows that the picture was refused from its header.

#include <QByteArray>
#include <QtEndian>

#include <array>

namespace PictureBomb {

namespace detail {

inline quint32 crc32(const QByteArray &bytes)
{
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t{};
        for (quint32 n = 0; n < 256; ++n) {
            quint32 c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    quint32 crc = 0xFFFFFFFFu;
    for (const char byte : bytes)
        crc = table[(crc ^ quint8(byte)) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

inline void appendBigEndian(QByteArray &out, quint32 value)
{
    char bytes[4];
    qToBigEndian(value, bytes);
    out.append(bytes, 4);
}

inline void appendChunk(QByteArray &png, const char *type, const QByteArray &data)
{
    appendBigEndian(png, quint32(data.size()));
    const QByteArray typed = QByteArray(type, 4) + data;
    png += typed;
    appendBigEndian(png, crc32(typed));
}

// Deflate bits: fields are packed from the lowest bit, Huffman codes from their highest bit.
struct BitWriter
{
    QByteArray out;
    int used = 8; // bits used in the last byte

    void bit(int b)
    {
        if (used == 8) {
            out.append('\0');
            used = 0;
        }
        if (b)
            out.back() = char(quint8(out.back()) | (1u << used));
        ++used;
    }
    void field(quint32 value, int bits)
    {
        for (int i = 0; i < bits; ++i)
            bit((value >> i) & 1);
    }
    void code(quint32 value, int bits)
    {
        for (int i = bits - 1; i >= 0; --i)
            bit((value >> i) & 1);
    }
    void zeroBits(qint64 count)
    {
        for (; count > 0 && used != 8; --count)
            bit(0);
        out.append(QByteArray(count / 8, '\0'));
        for (count %= 8; count > 0; --count)
            bit(0);
    }
};

// A zlib stream of `count` zero bytes in one block with its own Huffman codes: the copy of 258
// bytes at distance 1 costs two bits (length code 285 is "0", distance code 0 is "0").
inline QByteArray zeros(qint64 count)
{
    BitWriter bits;
    bits.field(1, 1);  // last block
    bits.field(2, 2);  // dynamic Huffman codes
    bits.field(29, 5); // 286 literal/length codes
    bits.field(0, 5);  // 1 distance code
    bits.field(14, 4); // 18 code length codes
    // Code length code lengths in their fixed order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1:
    // 18 (a run of zeros) has 1 bit, the lengths 1 and 2 have 2 bits.
    for (const int length : {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2})
        bits.field(quint32(length), 3);
    // Their codes: 18 -> 0, 1 -> 10, 2 -> 11.
    const auto lengthTwo = [&] { bits.code(3, 2); };
    const auto zeroRun = [&](int run) {
        bits.code(0, 1);
        bits.field(quint32(run - 11), 7);
    };
    lengthTwo(); // literal 0
    zeroRun(138);
    zeroRun(117);    // literals 1 to 255 unused
    lengthTwo();     // end of block
    zeroRun(28);     // lengths 257 to 284 unused
    bits.code(2, 2); // length 258 (code 285): 1 bit
    bits.code(2, 2); // distance code 0: 1 bit
    // Codes: 285 -> 0, literal 0 -> 10, end of block -> 11; distance 0 -> 0.
    const auto literalZero = [&] { bits.code(2, 2); };
    literalZero();
    qint64 left = count - 1;
    bits.zeroBits(left / 258 * 2);
    for (left %= 258; left > 0; --left)
        literalZero();
    bits.code(3, 2); // end of block
    QByteArray stream("\x78\x01", 2);
    stream += bits.out;
    // Adler-32 of zeros: the sum of bytes stays 1, the sum of sums is the count.
    appendBigEndian(stream, (quint32(count % 65521) << 16) | 1u);
    return stream;
}

} // namespace detail

// A black 8-bit RGB PNG of the given size.
inline QByteArray png(quint32 width = 60000, quint32 height = 60000)
{
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    QByteArray header;
    detail::appendBigEndian(header, width);
    detail::appendBigEndian(header, height);
    header.append(char(8)); // bits per sample
    header.append(char(2)); // RGB
    header.append(3, '\0'); // compression, filter, interlace
    detail::appendChunk(png, "IHDR", header);
    const qint64 rowBytes = 1 + qint64(width) * 3; // filter byte, then the pixels
    detail::appendChunk(png, "IDAT", detail::zeros(rowBytes * height));
    detail::appendChunk(png, "IEND", QByteArray());
    return png;
}

} // namespace PictureBomb
