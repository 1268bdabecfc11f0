// Any bytes as an XML file, in the text form or (after "BXML") the binary form: load them, and
// when they load, write the tree again and check that it reads back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "files/memory_file.h"
#include "files/xml.h"

namespace {

// The text writer's one documented loss (a first run of a single space before a child reads
// back empty) applied to a tree, and whether xml:space="preserve" is in it, which the writer
// does not follow.
bool Normalize(xml_tag& tag) {
    bool preserve = tag.GetAttribute("xml:space") == u"preserve";
    if (!tag.Children.empty() && tag.Text[0] == u" ") tag.Text[0].clear();
    for (auto& child : tag.Children) preserve |= Normalize(*child);
    return preserve;
}

// The binary form's one loss: texts travel as UTF-8 ended by the first U+0000, so a value or run
// that holds U+0000 (decoded from an overlong C0 80) reads back cut there.
void CutAtNul(xml_tag& tag) {
    auto cut = [](std::u16string& text) {
        const size_t nul = text.find(u'\0');
        if (nul != std::u16string::npos) text.resize(nul);
    };
    for (auto& [name, value] : tag.Attributes) cut(value);
    for (auto& run : tag.Text) cut(run);
    for (auto& child : tag.Children) CutAtNul(*child);
}

bool Same(const xml_tag& a, const xml_tag& b) {
    if (a.Name != b.Name || a.Attributes != b.Attributes || a.Text != b.Text ||
        a.Children.size() != b.Children.size())
        return false;
    for (size_t i = 0; i < a.Children.size(); ++i) {
        if (a.Children[i]->Parent != &a || !Same(*a.Children[i], *b.Children[i])) return false;
    }
    return true;
}

std::unique_ptr<xml_tag> Load(const uint8_t* data, size_t size, bool& ok) {
    std::unique_ptr<xml_tag> document;
    std::unique_ptr<Common::MemoryFile> file = Common::MemoryFile::Create();
    if (!file) std::abort();
    Write(*file, data, size);
    file->Seek(0);
    int32_t line = 0, column = 0;
    ok = LoadXml(document, *file, line, column);
    if (line < 1 || column < 1) std::abort();
    return document;
}

}  // namespace

// Malformed binary input reports to the assertion handler at every run: the reports go to
// /dev/null instead of flooding the output.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("VELTRANO_SAFE_ASSERT", "log", 0);
    setenv("VELTRANO_SAFE_ASSERT_LOGFILE", "/dev/null", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bool ok = false;
    std::unique_ptr<xml_tag> document = Load(data, size, ok);
    if (!ok || !document) return 0;

    const bool binary = size >= 4 && data[0] == 'B' && data[1] == 'X' && data[2] == 'M' &&
                        data[3] == 'L';
    std::unique_ptr<Common::MemoryFile> out = Common::MemoryFile::Create();
    if (!out) std::abort();
    // A binary tree may hold names and texts the text form cannot carry: it goes back to BXML.
    SaveXml(document, *out, binary ? kXmlBinary : 0);
    if (out->Bad()) return 0;  // more than 255 attributes in BXML
    bool again = false;
    std::unique_ptr<xml_tag> copy = Load(out->GetData(), static_cast<size_t>(out->Size()), again);
    if (!again || !copy) std::abort();
    if (!binary && Normalize(*document)) return 0;
    if (binary) CutAtNul(*document);
    if (!Same(*document, *copy)) std::abort();

    // The indented form with byte-order mark and declaration loads too.
    if (!binary) {
        std::unique_ptr<Common::MemoryFile> indented = Common::MemoryFile::Create();
        if (!indented) std::abort();
        SaveXml(copy, *indented, kXmlSystemFlags);
        Load(indented->GetData(), static_cast<size_t>(indented->Size()), again);
        if (!again) std::abort();
    }
    return 0;
}
