/*
 * Checks the format of encrypted blobs: a 20-byte header followed by a meta part and a payload,
 * where the meta is Base64 text around a JSON object. The tests go from the outside in, first
 * parsing and building the blob, then making and verifying the digest in the meta, reading the
 * session key from it, and last the Base64 decoder itself. Expected data comes from helpers that
 * lay out bytes by hand or from shell tools, so the code is not only compared with itself.
 * Refusals are compared by the code and function of the error that Thrown returns.
 */
#include "registry/encrypted_blob.h"

#include <gtest/gtest.h>

#include "support/thrown.h"
#include <stdlib.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/command.h"
#include "core/text_conversion.h"
#include "files/scramble.h"
#include "registry/security_error.h"

namespace {

using Bytes = std::vector<uint8_t>;
using FileUtils::SharedBuffer;

std::string U8(const std::u16string& text) {
    return Common::ConvertToUtf8(text);
}

// Gives an empty text for an error without a record or function name, so the comparisons never
// build a string from null.
std::string Function(const Common::Error& error) {
    const Common::ErrorRecord* record = error.Record();
    return record && record->location.function ? record->location.function : "";
}

using TestSupport::Thrown;

// Takes the length from the buffer, so zero bytes inside the data are kept.
std::string Text(const SharedBuffer& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Size());
}

SharedBuffer Buffer(const std::string& text) {
    return SharedBuffer::Copy(text.data(), text.size());
}

// Shifting fixes the byte order whatever the host uses: 0xFFABCD00 is stored as 00 CD AB FF.
void PutLe32(Bytes& bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A blob with the given header fields followed by body.
Bytes Blob(uint32_t magic, uint32_t headerSize, uint32_t a, uint32_t b, uint32_t method,
           const std::string& body) {
    // Five fields of 4 bytes make the 20-byte header; a is the length of the meta and b that of
    // the payload. Nothing is checked against body, which lets the tables build headers that lie
    // about their sizes.
    Bytes bytes;
    for (uint32_t field : {magic, headerSize, a, b, method}) PutLe32(bytes, field);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

std::string Base64(const std::string& text) {
    // Room for whole groups of four characters: 4 bytes of text give (4 + 2) / 3 * 4 = 8.
    std::string out((text.size() + 2) / 3 * 4, '\0');
    const auto* begin = reinterpret_cast<const uint8_t*>(text.data());
    char* end = FileUtils::EncodeBase64(out.data(), begin, begin + text.size(),
                                        Common::kBase64Alphabet, true);
    // Cut to what the encoder wrote, so no filler zeros remain at the end.
    out.resize(static_cast<size_t>(end - out.data()));
    return out;
}

// The output of a shell line.
std::string Sh(const std::string& line) {
    std::string output;
    // A failing line marks the test as failed but does not stop it; the output read so far is
    // still returned.
    EXPECT_EQ(Common::RunAndReadOutput(output, line), 0) << line;
    return output;
}

// A scratch file holding bytes, removed at the end.
class ScratchFile {
  public:
    explicit ScratchFile(const std::string& bytes) {
        // An array and not a pointer to a literal, because mkstemp writes the chosen name over the
        // X's.
        char name[] = "/tmp/blob-test.XXXXXX";
        const int fd = ::mkstemp(name);
        EXPECT_GE(fd, 0);
        path_ = name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a shell line reads the file.
        std::ofstream(path_, std::ios::binary) << bytes;
        if (fd >= 0) ::close(fd);
    }
    // The file goes with the object, so the object must outlive the shell lines that use its path.
    ~ScratchFile() { ::unlink(path_.c_str()); }
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

// The rows show which error wins. With 0 or 3 bytes it is an internal error; with the magic alone,
// the bare header or another magic, the meta is not linked; sizes that do not fit make it
// malformed. A blob must be longer than its header: two empty parts are accepted only with a 21st
// byte.
TEST(EncryptedBlobTest, TheParserTable) {
    const uint32_t M = Security::kBlobMagic;
    const struct {
        const char* what;
        Bytes blob;
        // The crypt method the caller asks for: 0 for a key record, 3 for session data. Any other
        // method in the header is refused.
        uint32_t expected;
        // 0 means the blob must parse; text and function are then null and not looked at.
        uint32_t code;
        const char* text;
        const char* function;
        // The parts start at the header size, not at byte 20. With size 24 and lengths 2 and 3,
        // "skipAApppextra" skips "skip", gives "AA" and "ppp", and ignores "extra".
        std::string meta, payload;  // on success
    } cases[] = {
        {"nothing", {}, 0, Security::kInternalErrorCode, "", "ParseEncryptedData", "", ""},
        {"three bytes",
         {0xEF, 0xCD, 0xAB},
         0,
         Security::kInternalErrorCode,
         "",
         "ParseEncryptedData",
         "",
         ""},
        {"the header alone", Blob(M, 20, 0, 0, 0, ""), 0, Security::kMetaNotLinkedCode,
         "Meta information is not linked with given encrypted data.", "ParseEncryptedData", "", ""},
        {"another magic", Blob(0xFFABCD00, 20, 1, 1, 0, "ab"), 0, Security::kMetaNotLinkedCode,
         "Meta information is not linked with given encrypted data.", "ParseEncryptedData", "", ""},
        {"magic only", Bytes{0xEF, 0xCD, 0xAB, 0xFF}, 0, Security::kMetaNotLinkedCode,
         "Meta information is not linked with given encrypted data.", "ParseEncryptedData", "", ""},
        {"header size 19", Blob(M, 19, 1, 1, 0, "ab"), 0, Security::kMetaMalformedCode,
         "Malformed meta information is linked with given encrypted data.", "ParseEncryptedData",
         "", ""},
        {"parts beyond the end", Blob(M, 20, 2, 2, 0, "abc"), 0, Security::kMetaMalformedCode,
         "Malformed meta information is linked with given encrypted data.", "VerifyCryptHeader", "",
         ""},
        {"lengths that wrap in 32 bits", Blob(M, 20, 0xFFFFFFF0, 0x11, 0, "abcdefgh"), 0,
         Security::kMetaMalformedCode,
         "Malformed meta information is linked with given encrypted data.", "VerifyCryptHeader", "",
         ""},
        {"a header size that wraps", Blob(M, 0xFFFFFFF0, 0x10, 0, 0, "abcdefgh"), 0,
         Security::kMetaMalformedCode,
         "Malformed meta information is linked with given encrypted data.", "VerifyCryptHeader", "",
         ""},
        {"session data where a key record is expected", Blob(M, 20, 1, 1, 3, "ab"), 0,
         Security::kUnexpectedCryptMethodCode,
         "Unexpected crypt method is linked with given encrypted data, linked method: '3', "
         "expected method: '0'.",
         "VerifyCryptHeader", "", ""},
        {"a key record where session data is expected", Blob(M, 20, 1, 1, 0, "ab"), 3,
         Security::kUnexpectedCryptMethodCode,
         "Unexpected crypt method is linked with given encrypted data, linked method: '0', "
         "expected method: '3'.",
         "VerifyCryptHeader", "", ""},
        {"a large method in decimal", Blob(M, 20, 1, 1, 0xFFFFFFFF, "ab"), 3,
         Security::kUnexpectedCryptMethodCode,
         "Unexpected crypt method is linked with given encrypted data, linked method: "
         "'4294967295', expected method: '3'.",
         "VerifyCryptHeader", "", ""},
        {"parts", Blob(M, 20, 3, 2, 3, "metpa"), 3, 0, nullptr, nullptr, "met", "pa"},
        {"empty parts after one byte more", Blob(M, 20, 0, 0, 0, "x"), 0, 0, nullptr, nullptr, "",
         ""},
        {"a longer header and bytes after the parts", Blob(M, 24, 2, 3, 0, "skipAApppextra"), 0, 0,
         nullptr, nullptr, "AA", "ppp"},
        {"parts up to the last byte", Blob(M, 20, 1, 4, 0, "mpppp"), 0, 0, nullptr, nullptr, "m",
         "pppp"},
    };
    // The wrapping rows fail if sizes are added in 32 bits: 0xFFFFFFF0 + 0x11 wraps to 1, and with
    // the header that makes 21, which would seem to fit the 28-byte blob.
    for (const auto& c : cases) {
        Security::ParsedBlob parsed;
        const Common::Error error = Thrown([&] {
            parsed = Security::ParseEncryptedData(c.expected, c.blob.data(), c.blob.size());
        });
        EXPECT_EQ(error.Code(), c.code) << c.what;
        if (c.code) {
            EXPECT_EQ(U8(error.Text()), c.text) << c.what;
            EXPECT_EQ(Function(error), c.function) << c.what;
        } else {
            EXPECT_EQ(Text(parsed.meta), c.meta) << c.what;
            EXPECT_EQ(Text(parsed.payload), c.payload) << c.what;
        }
    }
}

TEST(EncryptedBlobTest, MadeBlobsParseBack) {
    const SharedBuffer blob = Security::MakeEncryptedBlob(3, Buffer("meta"), Buffer("payload!"));
    // Fatal on a mismatch, because the lines below read fixed offsets in the blob.
    ASSERT_EQ(blob.Size(), 20u + 4 + 8);
    const Bytes header(blob.Data(), blob.Data() + 20);
    EXPECT_EQ(header, Blob(Security::kBlobMagic, 20, 4, 8, 3, ""));
    // Fixes the magic's first and last byte as literals, which the comparison above cannot do
    // since both sides use kBlobMagic.
    EXPECT_EQ(header[0], 0xEF);
    EXPECT_EQ(header[3], 0xFF);
    const Security::ParsedBlob parsed = Security::ParseEncryptedData(3, blob.Data(), blob.Size());
    EXPECT_EQ(Text(parsed.meta), "meta");
    EXPECT_EQ(Text(parsed.payload), "payload!");
    // The parts are copies.
    EXPECT_NE(parsed.payload.Data(), blob.Data() + 24);
    // Building allows two empty parts, although ParseEncryptedData refuses the bare header this
    // gives.
    EXPECT_EQ(Security::MakeEncryptedBlob(0, SharedBuffer(), SharedBuffer()).Size(), 20u);
}

// The GUID text of an md5sum line: bytes 0-3, 4-5 and 6-7 reversed, upper case.
std::string GuidOfMd5Sum(const std::string& hex) {
    // Byte i is the two hex digits from position 2 * i, so byte 3 is characters 6 and 7.
    auto byte = [&](int i) { return hex.substr(2 * i, 2); };
    // Bytes 8 to 15 keep their order. The digest of empty input, d41d8cd98f00b204e9800998ecf8427e,
    // becomes D98C1DD4-008F-04B2-E980-0998ECF8427E.
    std::string guid = byte(3) + byte(2) + byte(1) + byte(0) + "-" + byte(5) + byte(4) + "-" +
                       byte(7) + byte(6) + "-" + byte(8) + byte(9) + "-";
    for (int i = 10; i < 16; ++i) guid += byte(i);
    for (char& c : guid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return guid;
}

TEST(EncryptedBlobTest, TheSessionalMetaAgainstTheTools) {
    // An empty payload, one byte, a long run of bytes above 127, and a text with a zero byte
    // inside; the last needs its length given, or it would end at "a".
    for (const std::string& payload :
         {std::string(), std::string("x"), std::string(1000, '\xA5'), std::string("a\0b", 3)}) {
        const SharedBuffer meta = Security::MakeSessionalMeta(Buffer(payload));
        // The JSON is 8 characters up to the GUID, 36 for the GUID and 2 to close, 46 in all;
        // Base64 turns that into 16 groups of 4.
        ASSERT_EQ(meta.Size(), 64u);
        // The payload goes through a file because a zero byte could not be passed on a command
        // line.
        const ScratchFile data(payload);
        const ScratchFile text(Text(meta));
        // cut keeps the 32 digits and drops the file name column; substr then removes the newline.
        const std::string md5 = Sh("md5sum < " + data.Path() + " | cut -c1-32").substr(0, 32);
        const std::string json = Sh("base64 -d < " + text.Path());
        EXPECT_EQ(json, "{\"MD5\":\"" + GuidOfMd5Sum(md5) + "\"}");
        EXPECT_EQ(json.size(), 46u);
        // What it makes, it accepts.
        Security::ParsedBlob blob{meta, Buffer(payload)};
        EXPECT_TRUE(Thrown([&] { Security::VerifySessionalData(blob); }).IsSuccess());
    }
}

TEST(EncryptedBlobTest, VerificationTable) {
    const std::string payload = "the payload";
    const SharedBuffer good = Security::MakeSessionalMeta(Buffer(payload));
    const std::string json = Security::DecodeBase64Text(good);
    // Skips the 8 characters of {"MD5":" and takes the 36 of the GUID.
    const std::string guid = json.substr(8, 36);
    std::string lower = guid;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string spaced = Text(good);
    // Inserted from back to front, so that each offset still counts in the original text.
    spaced.insert(40, "\r\n");
    spaced.insert(20, " \t");
    spaced.insert(4, "\n");
    // 46 bytes leave one over after groups of three, so the text ends in two '=' and 62 characters
    // remain without them.
    std::string unpadded = Text(good);
    while (unpadded.back() == '=') unpadded.pop_back();

    // Verification is lenient about form: digit case, blanks, comments and further members do not
    // matter. It is strict about substance: the member name is case-sensitive, the GUID must be a
    // string without braces and of full length, and the Base64 needs its padding.
    const struct {
        const char* what;
        std::string meta;  // Base64 text
        std::string payload;
        bool accepted;
    } cases[] = {
        {"as made", Text(good), payload, true},
        {"lower-case digits", Base64("{\"MD5\":\"" + lower + "\"}"), payload, true},
        {"comments and blanks", Base64("/* meta */ { \"MD5\" : \"" + guid + "\" } // end\n"),
         payload, true},
        {"more members", Base64("{\"Key\":\"k\",\"MD5\":\"" + guid + "\"}"), payload, true},
        {"line breaks and spaces in the Base64", spaced, payload, true},
        {"Base64 without its padding", unpadded, payload, false},
        {"another payload", Text(good), payload + ".", false},
        {"an all-zero digest", Base64("{\"MD5\":\"00000000-0000-0000-0000-000000000000\"}"),
         payload, false},
        {"a GUID in braces", Base64("{\"MD5\":\"{" + guid + "}\"}"), payload, false},
        {"a short GUID", Base64("{\"MD5\":\"" + guid.substr(1) + "\"}"), payload, false},
        {"a number", Base64("{\"MD5\":12}"), payload, false},
        {"no MD5", Base64("{\"md5\":\"" + guid + "\"}"), payload, false},
        {"an array", Base64("[\"" + guid + "\"]"), payload, false},
        {"not JSON", Base64("MD5=" + guid), payload, false},
        {"not Base64", "{\"MD5\":\"" + guid + "\"}", payload, false},
        {"a byte above 127", Text(good).substr(0, 60) + "\xC3\xA9==", payload, false},
        {"nothing", "", payload, false},
    };
    // The row with a byte above 127 keeps the length at 60 + 2 + 2 = 64, so it is refused for the
    // bytes themselves and not for a broken group.
    for (const auto& c : cases) {
        const Security::ParsedBlob blob{Buffer(c.meta), Buffer(c.payload)};
        const Common::Error error = Thrown([&] { Security::VerifySessionalData(blob); });
        EXPECT_EQ(error.IsSuccess(), c.accepted) << c.what;
        if (!c.accepted) {
            // Bad Base64, bad JSON and a wrong digest all end in the same code and function, so a
            // caller cannot tell them apart by these.
            EXPECT_EQ(error.Code(), Security::kMetaMalformedCode) << c.what;
            EXPECT_EQ(Function(error), "VerifySessionalData") << c.what;
        }
    }
}

TEST(EncryptedBlobTest, SessionKeyTable) {
    const struct {
        const char* what;
        std::string meta;     // Base64 text
        // Booleans are turned into the texts "true" and "false", while numbers, null and an empty
        // text count as no key. The four-byte UTF-8 character in the second row becomes a
        // surrogate pair, two char16_t units.
        const char16_t* key;  // null: refused
    } cases[] = {
        {"a text", Base64("{\"MD5\":\"x\",\"Key\":\"session key\"}"), u"session key"},
        {"UTF-8", Base64("{\"Key\":\"cl\xC3\xA9 \xF0\x9F\x94\x91\"}"), u"cl\u00E9 \U0001F511"},
        {"true", Base64("{\"Key\":true}"), u"true"},
        {"false", Base64("{\"Key\":false}"), u"false"},
        {"empty", Base64("{\"Key\":\"\"}"), nullptr},
        {"a number", Base64("{\"Key\":7}"), nullptr},
        {"null", Base64("{\"Key\":null}"), nullptr},
        {"missing", Base64("{\"MD5\":\"x\"}"), nullptr},
        {"not an object", Base64("\"Key\""), nullptr},
        {"not Base64", "{\"Key\":\"k\"}", nullptr},
    };
    for (const auto& c : cases) {
        // The payload is left empty and the first row's MD5 is just "x", yet its key is read:
        // LoadSessionKey does not verify the digest, so that takes a separate call to
        // VerifySessionalData.
        const Security::ParsedBlob blob{Buffer(c.meta), SharedBuffer()};
        std::u16string key;
        const Common::Error error = Thrown([&] { key = Security::LoadSessionKey(blob); });
        if (c.key) {
            EXPECT_TRUE(error.IsSuccess()) << c.what;
            EXPECT_EQ(key, c.key) << c.what;
        } else {
            EXPECT_EQ(error.Code(), Security::kMetaMalformedCode) << c.what;
            EXPECT_EQ(Function(error), "LoadSessionKey") << c.what;
        }
    }
}

TEST(EncryptedBlobTest, DecodeBase64TextIsStrict) {
    // Refused text gives an empty result, the same as empty input, and nothing decoded before the
    // fault is kept: "QUJD" followed by a bad byte gives "" and not "ABC". Blanks are dropped
    // wherever they stand, even between two '=', so " Q Q\t=\n= " reads as "QQ==" and gives "A".
    // Data after the padding and '-' in place of a standard digit are refused.
    const struct {
        std::string text;
        std::string bytes;
    } cases[] = {
        {"", ""},         {"QQ==", "A"}, {"QUI=", "AB"},   {"QUJD", "ABC"},  {" Q Q\t=\n= ", "A"},
        {"QQ", ""},       {"QQ=", ""},   {"QQ==QQ==", ""}, {"QUI=\n", "AB"}, {"Q===", ""},
        {"QUJD\xC1", ""}, {"QU-D", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Security::DecodeBase64Text(Buffer(c.text)), c.bytes) << c.text;
}

}  // namespace
