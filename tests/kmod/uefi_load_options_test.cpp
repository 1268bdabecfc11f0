/*
 * Checks how EFI load options are parsed, queried, edited, verified, dumped and written back.
 * Expected bytes come from two other sources, a golden-bytes script and a peer library run through
 * the shell, so the parser and the serializer are not merely tested against each other. Most tests
 * pass bytes through Parse, which fills an option and can return what the cursor left, then read
 * fields or compare the result of Serialized. Optional data stays with the cursor and is not
 * written back.
 */
#include "kmod/uefi_load_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kmod/uefi_variable.h"
#include "uefi_test_support.h"

namespace {

using UefiTest::Bytes;
using UefiTest::Hex;
using UefiTest::ToHex;
using UefiTest::U8;

constexpr char kPartition[] = "6a1b7c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d";
// The GUID has to equal kPartition, because tests build an option from one and compare it with
// bytes made from the other.
constexpr char kGptNode[] = "HD(1,GPT,6a1b7c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d,0x800,0x100000)";
constexpr char kMbrNode[] = "HD(1,MBR,0x12345678,0x800,0x100000)";
constexpr char kShimPath[] = "\\EFI\\debian\\shimx64.efi";

// The golden bytes of the independent struct script.
Bytes Golden(const std::string& arguments) {
    return UefiTest::GoldenOption(arguments);
}

// A load option made by the peer library, in hexadecimal.
Bytes PeerOption(const std::string& kind, const std::string& signature, const std::string& data) {
    // Single quotes keep the shell from treating the backslashes of the path as escapes.
    std::string hex = TestSupport::ShellOutput(std::string(EFIBOOT_PEER) + " option debian " + kind +
                                               " 1 " + signature + " 0x800 0x100000 '" +
                                               kShimPath + "' '" + data + "'");
    while (!hex.empty() && hex.back() == '\n') hex.pop_back();
    return Hex(hex);
}

// Fills an option from bytes; rest receives what the cursor left.
Common::Error Parse(const Bytes& bytes, Uefi::LoadOptionsImpl& option, Bytes* rest = nullptr) {
    Uefi::DataCursor cursor(bytes.data(), bytes.size());
    const Common::Error error = option.Fill(cursor);
    // The rest is stored whether or not Fill succeeded; it begins wherever the cursor stopped.
    if (rest) rest->assign(cursor.Position(), cursor.Position() + cursor.Left());
    return error;
}

Bytes Serialized(Uefi::LoadOptionsImpl& option) {
    Bytes out;
    // A failed EXPECT does not stop the test, so the caller still receives whatever was written to
    // out.
    EXPECT_TRUE(option.Serialize(out).IsSuccess());
    return out;
}

// The header bytes (type, subtype) of the option's nodes, in order.
std::vector<std::pair<int, int>> Kinds(const Uefi::LoadOptionsImpl& option) {
    std::vector<std::pair<int, int>> kinds;
    for (const auto& node : option.Nodes())
        kinds.emplace_back(node->GetHeader().type, node->GetHeader().subtype);
    return kinds;
}

std::string GuidText(const Common::Guid& guid) {
    return Common::GuidToString(guid);
}

// The device-path list of serialized option bytes with a description of `descriptionUnits`
// characters.
Bytes PathList(const Bytes& option, size_t descriptionUnits) {
    // Four attribute bytes and two length bytes come first, then the UTF-16 description with its
    // NUL. For "debian" the list starts at 6 + 2 * 7 = 20.
    const size_t start = 6 + 2 * (descriptionUnits + 1);
    // The list length is a little-endian 16-bit value at offset 4. The caller must pass complete
    // option bytes, as the range is not checked here.
    const size_t length = option[4] | option[5] << 8;
    return Bytes(option.begin() + static_cast<long>(start),
                 option.begin() + static_cast<long>(start + length));
}

// ---- round trips -------------------------------------------------------------------------------

TEST(UefiLoadOptionsTest, AGptOptionParsesAndSerialisesByteIdentical) {
    const Bytes golden = Golden(std::string("debian '") + kGptNode + "' 'File(" + kShimPath +
                                ")' End --data 0102030405");
    Uefi::LoadOptionsImpl option;
    Bytes rest;
    ASSERT_TRUE(Parse(golden, option, &rest).IsSuccess());
    // The five data bytes lie beyond the path list, so Fill leaves them to the cursor.
    EXPECT_EQ(rest, Hex("0102030405"));
    std::u16string text;
    option.GetDescription(text);
    EXPECT_EQ(U8(text), "debian");
    ASSERT_TRUE(option.GetPath(text).IsSuccess());
    EXPECT_EQ(U8(text), kShimPath);
    Common::Guid guid{};
    ASSERT_TRUE(option.GetPartitionGUID(guid).IsSuccess());
    // GuidToString writes capitals although the node text was in lower case.
    EXPECT_EQ(GuidText(guid), "6A1B7C2D-3E4F-4A5B-8C6D-7E8F9A0B1C2D");
    uint64_t start = 0, size = 0;
    uint32_t number = 0, type = 0;
    EXPECT_TRUE(option.GetPartitionStart(start).IsSuccess());
    EXPECT_TRUE(option.GetPartitionSize(size).IsSuccess());
    EXPECT_TRUE(option.GetPartitionNumber(number).IsSuccess());
    EXPECT_TRUE(option.GetDiskType(type).IsSuccess());
    EXPECT_EQ(start, 0x800u);
    EXPECT_EQ(size, 0x100000u);
    EXPECT_EQ(number, 1u);
    EXPECT_EQ(type, Uefi::kDiskTypeGpt);
    EXPECT_TRUE(option.Verify().IsSuccess());
    EXPECT_EQ(option.GetAttributes(), 1u);
    // The last five golden bytes are the optional data, which the option does not hold and so
    // cannot write.
    EXPECT_EQ(Serialized(option), Bytes(golden.begin(), golden.end() - 5));
}

TEST(UefiLoadOptionsTest, AnMbrOptionParsesAndSerialisesByteIdentical) {
    const Bytes golden = Golden(std::string("'Windows Boot Manager' '") + kMbrNode +
                                "' 'File(\\EFI\\Microsoft\\Boot\\bootmgfw.efi)' End"
                                " --attributes 0x80000001");
    Uefi::LoadOptionsImpl option;
    ASSERT_TRUE(Parse(golden, option).IsSuccess());
    uint32_t type = 0, signature = 0;
    EXPECT_TRUE(option.GetDiskType(type).IsSuccess());
    EXPECT_EQ(type, Uefi::kDiskTypeMbr);
    EXPECT_TRUE(option.GetNtSignature(signature).IsSuccess());
    EXPECT_EQ(signature, 0x12345678u);
    Common::Guid guid{};
    // The node exists but is of the other kind, which gives the signature error. An option with no
    // hard-drive node gives kErrorBootPath instead.
    const Common::Error wrongKind = option.GetPartitionGUID(guid);
    EXPECT_EQ(wrongKind.Code(), Uefi::kErrorBootSignature);
    EXPECT_EQ(U8(wrongKind.Text()), "Incorrect boot signature.");
    EXPECT_TRUE(option.Verify().IsSuccess());
    EXPECT_EQ(option.GetAttributes(), 0x80000001u);
    EXPECT_EQ(Serialized(option), golden);
}

TEST(UefiLoadOptionsTest, OptionsOfThePeerLibraryParseToTheSameFields) {
    struct Case {
        const char* kind;
        std::string signature;
        uint32_t diskType;
    };
    for (const Case& c : {Case{"GPT", kPartition, Uefi::kDiskTypeGpt},
                          Case{"MBR", "0x12345678", Uefi::kDiskTypeMbr}}) {
        SCOPED_TRACE(c.kind);
        const Bytes peer = PeerOption(c.kind, c.signature, "a1b2");
        const Bytes golden =
            Golden(std::string("debian 'HD(1,") + c.kind + "," + c.signature +
                   ",0x800,0x100000)' 'File(" + kShimPath + ")' End --data a1b2");
        // Comparing as hexadecimal text makes a mismatch readable in the test output. It also
        // shows that the two outside sources agree before the parser is judged by them.
        EXPECT_EQ(ToHex(peer), ToHex(golden));
        Uefi::LoadOptionsImpl option;
        Bytes rest;
        ASSERT_TRUE(Parse(peer, option, &rest).IsSuccess());
        EXPECT_EQ(rest, Hex("a1b2"));
        uint32_t type = 0, number = 0;
        uint64_t start = 0;
        std::u16string path;
        option.GetDiskType(type);
        option.GetPartitionNumber(number);
        option.GetPartitionStart(start);
        option.GetPath(path);
        EXPECT_EQ(type, c.diskType);
        EXPECT_EQ(number, 1u);
        EXPECT_EQ(start, 0x800u);
        EXPECT_EQ(U8(path), kShimPath);
        // The two bytes dropped are the optional data a1b2.
        EXPECT_EQ(Serialized(option), Bytes(peer.begin(), peer.end() - 2));
    }
}

TEST(UefiLoadOptionsTest, AnOptionBuiltBySettersIsWhatThePeerFormatsAndTheScriptBuilds) {
    Uefi::LoadOptionsImpl option;
    Common::Guid guid{};
    ASSERT_TRUE(Common::GuidFromString(guid, kPartition));
    option.SetDescription(u"debian");
    // The disk is set before the path because nodes keep the order in which setters create them;
    // the golden list has the hard-drive node first.
    option.SetPartitionGUID(guid);
    option.SetPartitionStart(0x800);
    option.SetPartitionSize(0x100000);
    option.SetPartitionNumber(1);
    option.SetPath(u"\\EFI\\debian\\shimx64.efi");
    EXPECT_TRUE(option.Verify().IsSuccess());
    const Bytes bytes = Serialized(option);
    EXPECT_EQ(ToHex(bytes), ToHex(Golden(std::string("debian '") + kGptNode + "' 'File(" +
                                          kShimPath + ")' End")));
    // A hard-drive node takes 42 bytes. The path has 23 characters, so its node takes 4 + 2 * 24 =
    // 52, and the end node takes 4.
    EXPECT_EQ(option.GetFilePathListLength(), 42 + 52 + 4);
    // The 6 is the length of "debian". The peer's text names the two real nodes and leaves out the
    // end node.
    EXPECT_EQ(TestSupport::ShellOutput(std::string(EFIBOOT_PEER) + " format " +
                                       ToHex(PathList(bytes, 6))),
              std::string(kGptNode) + "/File(" + kShimPath + ")\n");
}

// ---- malformed and unusual lists ---------------------------------------------------------------

TEST(UefiLoadOptionsTest, MalformedOptionsAreRefused) {
    // Attributes 1, the list length, the description "A".
    const auto option = [](const char* length, const std::string& list) {
        // The length is given as stored, low byte first: "1400" means 20 bytes.
        return Hex(std::string("01000000") + length + "41000000" + list);
    };
    struct Case {
        const char* what;
        Bytes bytes;
        uint32_t code;
    };
    // Two kinds of failure are told apart. A node that is itself unusable, because it is cut off
    // by the data, too short for its type or without a NUL, is malformed. A node that is sound but
    // passes the declared list end is a wrong boot path: with length 4, a 6-byte file node
    // overruns, and with length 6, two 4-byte nodes do.
    const Case cases[] = {
        {"attributes and list length only", Hex("01000000 0000"), Uefi::kErrorMalformed},
        {"a description without NUL", Hex("01000000 0000 4100 42"), Uefi::kErrorMalformed},
        {"a node past the data", option("1400", "04041400 41000000"), Uefi::kErrorMalformed},
        {"a short node header", option("0400", "7fff"), Uefi::kErrorMalformed},
        {"a hard-drive node of 41 bytes", option("2900", "04012900" + std::string(74, '0')),
         Uefi::kErrorMalformed},
        {"a file-path node of 4 bytes", option("0800", "04040400 7fff0400"), Uefi::kErrorMalformed},
        {"a file-path node of 5 bytes", option("0900", "0404050000 7fff0400"),
         Uefi::kErrorMalformed},
        {"a file-path node without NUL", option("0c00", "04040800 41004200 7fff0400"),
         Uefi::kErrorMalformed},
        {"an end node of 2 bytes", option("0400", "7fff0200"), Uefi::kErrorMalformed},
        {"a bad node after a good one", option("0c00", "01010600 aabb 04040500 00"),
         Uefi::kErrorMalformed},
        {"nodes overrunning the list", option("0400", "04040600 0000 7fff0400"),
         Uefi::kErrorBootPath},
        {"a second node overrunning", option("0600", "7f010400 7fff0400"), Uefi::kErrorBootPath},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Uefi::LoadOptionsImpl parsed;
        const Common::Error error = Parse(c.bytes, parsed);
        EXPECT_EQ(error.Code(), c.code);
        if (c.code == Uefi::kErrorBootPath) {
            EXPECT_EQ(U8(error.Text()), "Incorrect boot path.");
        }
    }
}

TEST(UefiLoadOptionsTest, UnusualListsComeBackAsTheyWere) {
    struct Case {
        const char* what;
        std::string bytes;      // the option
        std::string rest;       // what the cursor leaves (optional data)
        std::string written;    // what Serialize writes
        size_t nodes;
        size_t trailing;
    };
    // The written form may differ from the input. Bytes after the end node are kept if the
    // declared list really holds them: length 7 is a 4-byte end node plus 3. If the data is too
    // short for the declared length, as with 10 declared and 6 present, the surplus goes to the
    // rest and the written length shrinks to 4. Extra bytes inside a known node keep their place
    // but come back as zeros, whereas an unknown node returns unchanged. A 7f01 node separates
    // instances and does not end the list.
    const Case cases[] = {
        {"no list", "01000000 0000 41000000 aabbcc", "aabbcc", "01000000 0000 41000000", 0, 0},
        {"bytes after the end node inside the list", "01000000 0700 41000000 7fff0400 aabbcc dd",
         "dd", "01000000 0700 41000000 7fff0400 aabbcc", 1, 3},
        {"a list longer than the data after the end node", "01000000 0a00 41000000 7fff0400 aabb",
         "aabb", "01000000 0400 41000000 7fff0400", 1, 0},
        {"a hard-drive node of 46 bytes",
         "01000000 3200 41000000 04012e00" + std::string(76, '1') + "eeeeeeee 7fff0400",
         "", "01000000 3200 41000000 04012e00" + std::string(76, '1') + "00000000 7fff0400", 2, 0},
        {"a file-path node of 9 bytes", "01000000 0d00 41000000 0404090041000000ff 7fff0400", "",
         "01000000 0d00 41000000 040409004100000000 7fff0400", 2, 0},
        {"an unknown node and two instances",
         "01000000 1a00 41000000 02010c00d041030a00000000 7f010400 04040600 0000 7fff0400", "",
         "01000000 1a00 41000000 02010c00d041030a00000000 7f010400 04040600 0000 7fff0400", 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Uefi::LoadOptionsImpl option;
        Bytes rest;
        ASSERT_TRUE(Parse(Hex(c.bytes), option, &rest).IsSuccess());
        EXPECT_EQ(ToHex(rest), ToHex(Hex(c.rest)));
        EXPECT_EQ(option.Nodes().size(), c.nodes);
        EXPECT_EQ(option.TrailingPathBytes().size(), c.trailing);
        EXPECT_EQ(ToHex(Serialized(option)), ToHex(Hex(c.written)));
    }
    // The 46-byte node's fields are those of its first 42 bytes.
    Uefi::LoadOptionsImpl option;
    // The indexes 3 and 4 tie these checks to the table order, so a case inserted before them
    // shifts what is tested.
    ASSERT_TRUE(Parse(Hex(cases[3].bytes), option).IsSuccess());
    uint32_t number = 0;
    option.GetPartitionNumber(number);
    // The payload digits are all 1, so any four bytes of it read as 0x11111111.
    EXPECT_EQ(number, 0x11111111u);
    std::u16string path;
    Uefi::LoadOptionsImpl nine;
    ASSERT_TRUE(Parse(Hex(cases[4].bytes), nine).IsSuccess());
    ASSERT_TRUE(nine.GetPath(path).IsSuccess());
    // The stray ninth byte after the NUL does not become part of the path.
    EXPECT_EQ(U8(path), "A");
}

// ---- checks, getters and setters ---------------------------------------------------------------

// An option of the description, a hard-drive node of the signature type and signature, and a
// file-path node "\a".
Bytes HardDriveOption(const char* descriptionHex, const char* signature, const char* type) {
    // The list length 0x36 is 54: 42 for the hard-drive node, 8 for the file-path node and 4 for
    // the end node. The signature must be exactly 32 digits (16 bytes), or the type byte and all
    // later nodes shift. The type byte alone tells MBR (01) from GPT (02).
    return Hex(std::string("01000000 3600") + descriptionHex + "04012a00 01000000 0008000000000000" +
               "0000100000000000" + signature + "02" + type + "04040800 5c000000" + "7fff0400");
}

TEST(UefiLoadOptionsTest, VerifyWantsADescriptionAndAUsableDisk) {
    const std::string zero(32, '0');
    // This is kPartition as stored: the first three GUID fields are little-endian, so 6a1b7c2d
    // becomes 2d7c1b6a, while the last eight bytes keep their order.
    const std::string guid = "2d7c1b6a4f3e5b4a8c6d7e8f9a0b1c2d";
    const std::string mbrZero = zero;
    struct Case {
        const char* what;
        Bytes bytes;
        bool passes;
    };
    // A zero identifier is refused for GPT but accepted for MBR. Disk and path are judged only
    // where such nodes exist, so a list with just another kind of node passes on its description.
    // A path node that is present must not be empty; that case has length 0x34, or 42 + 6 + 4,
    // because its node holds only the NUL.
    const Case cases[] = {
        {"a GPT disk", HardDriveOption("41000000", guid.c_str(), "02"), true},
        {"an empty description", HardDriveOption("0000", guid.c_str(), "02"), false},
        {"a description and a common node only", Hex("01000000 0a00 41000000 03050600 0100 7fff0400"),
         true},
        {"a GPT disk with a zero GUID", HardDriveOption("41000000", zero.c_str(), "02"), false},
        {"an MBR disk with signature 0", HardDriveOption("41000000", mbrZero.c_str(), "01"), true},
        {"no signature", HardDriveOption("41000000", guid.c_str(), "00"), false},
        {"an empty path",
         Hex("01000000 3400 41000000 04012a00 01000000 0008000000000000 0000100000000000" + guid +
             "0202 04040600 0000 7fff0400"),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Uefi::LoadOptionsImpl option;
        ASSERT_TRUE(Parse(c.bytes, option).IsSuccess());
        const Common::Error error = option.Verify();
        // Verify reports kErrorMalformed on the outside whatever the cause was.
        EXPECT_EQ(error.Code(), c.passes ? 0u : Uefi::kErrorMalformed);
    }
    // The GPT case with a zero GUID fails on the MBR signature it falls back to.
    Uefi::LoadOptionsImpl option;
    ASSERT_TRUE(Parse(cases[3].bytes, option).IsSuccess());
    EXPECT_TRUE(option.Verify().HasCode(Uefi::kErrorBootSignature));
}

TEST(UefiLoadOptionsTest, GettersReadTheFirstHardDriveNode) {
    const std::string guid = "2d7c1b6a4f3e5b4a8c6d7e8f9a0b1c2d";
    struct Case {
        const char* type;
        uint32_t diskType;
        uint32_t guidCode;
        uint32_t signatureCode;
    };
    // The same 16 signature bytes are used for each type, so only the type byte decides which
    // getter works. For 00 both refuse, yet GetDiskType still succeeds.
    for (const Case& c : {Case{"01", Uefi::kDiskTypeMbr, Uefi::kErrorBootSignature, 0},
                          Case{"02", Uefi::kDiskTypeGpt, 0, Uefi::kErrorBootSignature},
                          Case{"00", Uefi::kDiskTypeOther, Uefi::kErrorBootSignature,
                               Uefi::kErrorBootSignature}}) {
        SCOPED_TRACE(c.type);
        Uefi::LoadOptionsImpl option;
        ASSERT_TRUE(Parse(HardDriveOption("41000000", guid.c_str(), c.type), option).IsSuccess());
        uint32_t type = 0, signature = 0;
        Common::Guid partition{};
        EXPECT_TRUE(option.GetDiskType(type).IsSuccess());
        EXPECT_EQ(type, c.diskType);
        EXPECT_EQ(option.GetPartitionGUID(partition).Code(), c.guidCode);
        EXPECT_EQ(option.GetNtSignature(signature).Code(), c.signatureCode);
        if (c.signatureCode == 0) {
            // The MBR signature is the first four of the 16 bytes, read little-endian: 2d 7c 1b 6a
            // gives 0x6a1b7c2d.
            EXPECT_EQ(signature, 0x6a1b7c2du);
        }
    }
    // A list holding just an end node parses well, so the errors below come from the getters and
    // not from Fill.
    Uefi::LoadOptionsImpl none;
    ASSERT_TRUE(Parse(Hex("01000000 0400 41000000 7fff0400"), none).IsSuccess());
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    Common::Guid partition{};
    std::u16string path;
    for (const Common::Error& error :
         {none.GetDiskType(u32), none.GetPartitionGUID(partition), none.GetNtSignature(u32),
          none.GetPartitionStart(u64), none.GetPartitionSize(u64), none.GetPartitionNumber(u32),
          none.GetPath(path)}) {
        EXPECT_EQ(error.Code(), Uefi::kErrorBootPath);
        EXPECT_EQ(U8(error.Text()), "Incorrect boot path.");
    }
}

TEST(UefiLoadOptionsTest, SettersPlaceNodesInTheOrderTheyMakeThem) {
    using Kind = std::pair<int, int>;
    const Kind hd{0x04, 0x01}, file{0x04, 0x04}, end{0x7F, 0xFF};
    Common::Guid guid{};
    ASSERT_TRUE(Common::GuidFromString(guid, kPartition));

    Uefi::LoadOptionsImpl diskFirst;
    diskFirst.SetPartitionGUID(guid);
    diskFirst.SetPath(u"\\x");
    // Setting a field on an empty option also creates the end node, and later nodes go in before
    // it.
    EXPECT_EQ(Kinds(diskFirst), (std::vector<Kind>{hd, file, end}));

    Uefi::LoadOptionsImpl pathFirst;
    pathFirst.SetPath(u"\\EFI");
    // The path has 4 characters, so its node is 4 + 2 * 5 = 14 (0e) bytes and the list 18 (12)
    // with the end node. The attributes are 1 although none were set, and the empty description is
    // a lone NUL.
    EXPECT_EQ(ToHex(Serialized(pathFirst)), "01000000" "1200" "0000" "04040e005c00450046004900"
                                            "0000" "7fff0400");
    pathFirst.SetPartitionGUID(guid);
    EXPECT_EQ(Kinds(pathFirst), (std::vector<Kind>{file, hd, end}));

    // A new MBR node; on a GUID node the signature goes into the GUID's first bytes.
    Uefi::LoadOptionsImpl mbr;
    mbr.SetNtSignature(0xA1B2C3D4);
    uint32_t type = 0, signature = 0;
    mbr.GetDiskType(type);
    mbr.GetNtSignature(signature);
    EXPECT_EQ(type, Uefi::kDiskTypeMbr);
    EXPECT_EQ(signature, 0xA1B2C3D4u);
    // Sixteen digits skip the 8 bytes of attributes, length and empty description; the next 84 are
    // the 42-byte node. Start, size and number stay zero, the signature is little-endian, and the
    // final 01 01 are the format and type of an MBR disk.
    EXPECT_EQ(ToHex(Serialized(mbr)).substr(16, 84),
              "04012a000000000000000000000000000000000000000000d4c3b2a1"
              "0000000000000000000000000101");
    // The node stays a GPT node, so the GUID getter still works afterwards and shows only its
    // first field replaced.
    diskFirst.SetNtSignature(0x01020304);
    Common::Guid changed{};
    ASSERT_TRUE(diskFirst.GetPartitionGUID(changed).IsSuccess());
    EXPECT_EQ(GuidText(changed), "01020304-3E4F-4A5B-8C6D-7E8F9A0B1C2D");

    // Start, size and number alone make a GPT node.
    Uefi::LoadOptionsImpl numbered;
    numbered.SetPartitionNumber(3);
    numbered.GetDiskType(type);
    EXPECT_EQ(type, Uefi::kDiskTypeGpt);
}

TEST(UefiLoadOptionsTest, AHardDriveNodeIsCopiedFromATemplate) {
    const Bytes golden =
        Golden(std::string("debian '") + kGptNode + "' 'File(" + kShimPath + ")' End");
    auto model = std::make_shared<Uefi::LoadOptionsImpl>();
    ASSERT_TRUE(Parse(golden, *model).IsSuccess());

    Uefi::LoadOptionsImpl withDisk;
    ASSERT_TRUE(Parse(Golden(std::string("old '") + kMbrNode + "' 'File(\\old.efi)' End"), withDisk)
                    .IsSuccess());
    // An existing hard-drive node is replaced where it stands: the MBR node becomes the GPT one,
    // and the description and file path of the option remain.
    EXPECT_TRUE(withDisk.FixHardDriveDevicePathFromTemplate(model).IsSuccess());
    EXPECT_EQ(ToHex(Serialized(withDisk)),
              ToHex(Golden(std::string("old '") + kGptNode + "' 'File(\\old.efi)' End")));

    Uefi::LoadOptionsImpl withoutDisk;
    withoutDisk.SetDescription(u"debian");
    withoutDisk.SetPath(u"\\EFI\\debian\\shimx64.efi");
    // Without a hard-drive node the copy is added behind the nodes already there, before the end
    // node, so it follows the file path here.
    EXPECT_TRUE(withoutDisk.FixHardDriveDevicePathFromTemplate(model).IsSuccess());
    EXPECT_EQ(ToHex(Serialized(withoutDisk)),
              ToHex(Golden(std::string("debian 'File(") + kShimPath + ")' '" + kGptNode + "' End")));
    // The template is only read; two uses leave its bytes unchanged.
    EXPECT_EQ(Serialized(*model), golden);

    auto noDisk = std::make_shared<Uefi::LoadOptionsImpl>();
    // A template that has no hard-drive node has nothing to copy, and this is reported as an
    // error.
    const Common::Error error = withoutDisk.FixHardDriveDevicePathFromTemplate(noDisk);
    EXPECT_EQ(error.Code(), Uefi::kErrorBootPath);
    EXPECT_EQ(U8(error.Text()), "Incorrect boot path.");
}

TEST(UefiLoadOptionsTest, DumpsShowEveryFieldOrUnknown) {
    Uefi::LoadOptionsImpl empty;
    // Dump appends to the text it is given, so the earlier content has to survive. That is also
    // why the text is cleared before the second dump.
    std::u16string text = u"before\r\n";
    EXPECT_TRUE(empty.Dump(text).IsSuccess());
    // A field whose getter fails is shown as Unknown and does not make Dump fail. The description
    // has no such state and is shown empty.
    EXPECT_EQ(U8(text),
              "before\r\nDescription: \r\nPath: Unknown\r\nGUID: Unknown\r\nPartition number: "
              "Unknown\r\nBegin: Unknown\r\nPartition Size: Unknown\r\n\r\n----------------\r\n\r\n");

    Uefi::LoadOptionsImpl full;
    ASSERT_TRUE(
        Parse(Golden(std::string("debian '") + kGptNode + "' 'File(" + kShimPath + ")' End"), full)
            .IsSuccess());
    text.clear();
    full.Dump(text);
    // Start and size are printed in decimal: 0x800 is 2048 and 0x100000 is 1048576.
    EXPECT_EQ(U8(text),
              "Description: debian\r\nPath: \\EFI\\debian\\shimx64.efi\r\n"
              "GUID: 6A1B7C2D-3E4F-4A5B-8C6D-7E8F9A0B1C2D\r\nPartition number: 1\r\n"
              "Begin: 2048\r\nPartition Size: 1048576\r\n\r\n----------------\r\n\r\n");
}

TEST(UefiLoadOptionsTest, ACopySharesTheNodes) {
    Uefi::LoadOptionsImpl original;
    original.SetDescription(u"a");
    // The node must exist before the copy is made, since only nodes present at that moment are
    // shared.
    original.SetPartitionStart(1);
    Uefi::LoadOptionsImpl copy(original);
    // The setter changes the shared node in place, so the original sees 2 as well. The description
    // is held by each option itself and stays "a" in the original.
    copy.SetPartitionStart(2);
    copy.SetDescription(u"b");
    uint64_t start = 0;
    original.GetPartitionStart(start);
    EXPECT_EQ(start, 2u);
    std::u16string description;
    original.GetDescription(description);
    EXPECT_EQ(U8(description), "a");
}

}  // namespace
