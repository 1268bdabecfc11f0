// Loads and frees the same XML bytes with our reader (LoadXml, building the tree), with expat (a
// parse with element and text callbacks, which builds no tree) and with libxml2 (xmlReadMemory
// building its tree, then xmlFreeDoc): (a) one generated document of 100 MB, (b) 10,000
// hive-sized documents. A tree is timed from the first byte until it is freed again, as a
// reader of a document pays for it. Prints the best of several runs of each and the ratios of
// those times. The goal is set against libxml2, the peer that builds and frees a tree as ours
// does: at most 1.5x its time. Expat's figure, a parse alone, is shown for reference.

#include <expat.h>
#include <libxml/parser.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "files/xml.h"

namespace {

constexpr size_t kBigSize = 100u << 20;
constexpr int kHiveCount = 10000;
constexpr int kRuns = 3;

// A readable file over bytes in memory.
class MemoryInput : public i_file {
  public:
    MemoryInput(const char* data, size_t size) : data_(data), size_(size) {}
    void Read(void* buffer, uint64_t size, uint64_t& count) override {
        count = std::min<uint64_t>(size, size_ - position_);
        std::memcpy(buffer, data_ + position_, count);
        position_ += count;
    }

  private:
    const char* data_;
    size_t size_;
    size_t position_ = 0;
};

class Generator {
  public:
    explicit Generator(uint64_t seed) : state_(seed) {}

    // Keys with values as the registry writes them: indented, attributes, short texts with a
    // reference or a non-ASCII letter now and then.
    void Key(std::string& out, int depth, int maxDepth) {
        Tabs(out, depth);
        out += "<key name=\"";
        Word(out);
        out += "\">\r\n";
        const int values = static_cast<int>(Next() % 8);
        for (int i = 0; i < values; ++i) {
            Tabs(out, depth + 1);
            out += "<value name=\"";
            Word(out);
            static const char* const kTypes[] = {"TString", "Tdword", "TMultiString",
                                                 "TBinaryValue"};
            out += "\" type=\"";
            out += kTypes[Next() % 4];
            out += "\">";
            const int words = static_cast<int>(Next() % 6) + 1;
            for (int w = 0; w < words; ++w) {
                if (w) out.push_back(' ');
                Word(out);
            }
            switch (Next() % 8) {
                case 0:
                    out += " &amp; more";
                    break;
                case 1:
                    out += " caf\xC3\xA9";
                    break;
                case 2:
                    out += "&#10;line";
                    break;
                default:
                    break;
            }
            out += "</value>\r\n";
        }
        if (depth < maxDepth) {
            const int keys = static_cast<int>(Next() % 4);
            for (int i = 0; i < keys; ++i) Key(out, depth + 1, maxDepth);
        }
        Tabs(out, depth);
        out += "</key>\r\n";
    }

    std::string Document(size_t atLeast) {
        std::string out =
            "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<registry>\r\n";
        while (out.size() < atLeast) Key(out, 1, 4);
        out += "</registry>\r\n";
        return out;
    }

  private:
    uint64_t Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    void Word(std::string& out) {
        const int length = static_cast<int>(Next() % 10) + 2;
        for (int i = 0; i < length; ++i) out.push_back(static_cast<char>('a' + Next() % 26));
    }
    static void Tabs(std::string& out, int depth) { out.append(static_cast<size_t>(depth), '\t'); }

    uint64_t state_;
};

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What one load costs: the time until the document is in memory, and the time to free it.
struct Cost {
    double load = 0;
    double free = 0;
    bool ok = true;
};

Cost LoadOurs(const std::string& text) {
    Cost cost;
    MemoryInput input(text.data(), text.size());
    std::unique_ptr<xml_tag> document;
    int32_t line = 0, column = 0;
    const auto start = std::chrono::steady_clock::now();
    cost.ok = LoadXml(document, input, line, column);
    cost.load = Seconds(start);
    const auto freeing = std::chrono::steady_clock::now();
    document.reset();
    cost.free = Seconds(freeing);
    return cost;
}

Cost LoadExpat(const std::string& text) {
    Cost cost;
    const auto start = std::chrono::steady_clock::now();
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser) return Cost{0, 0, false};
    static size_t seen = 0;
    XML_SetElementHandler(
        parser, [](void*, const XML_Char*, const XML_Char**) { ++seen; },
        [](void*, const XML_Char*) {});
    XML_SetCharacterDataHandler(
        parser, [](void*, const XML_Char*, int length) { seen += static_cast<size_t>(length); });
    cost.ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    cost.load = Seconds(start);
    return cost;
}

Cost LoadLibxml2(const std::string& text) {
    Cost cost;
    const auto start = std::chrono::steady_clock::now();
    xmlDocPtr document = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                       XML_PARSE_NONET | XML_PARSE_HUGE);
    cost.load = Seconds(start);
    if (!document) return Cost{0, 0, false};
    const auto freeing = std::chrono::steady_clock::now();
    xmlFreeDoc(document);
    cost.free = Seconds(freeing);
    return cost;
}

// The best of kRuns runs over every document (load and free times summed).
Cost Best(Cost (*load)(const std::string&), const std::vector<std::string>& documents) {
    Cost best{1e30, 0, true};
    for (int run = 0; run < kRuns; ++run) {
        Cost total;
        for (const std::string& document : documents) {
            const Cost one = load(document);
            if (!one.ok) return Cost{0, 0, false};
            total.load += one.load;
            total.free += one.free;
        }
        if (total.load + total.free < best.load + best.free) best = total;
    }
    return best;
}

bool Compare(const char* title, const std::vector<std::string>& documents) {
    size_t bytes = 0;
    for (const std::string& document : documents) bytes += document.size();
    const Cost ours = Best(LoadOurs, documents);
    const Cost expat = Best(LoadExpat, documents);
    const Cost libxml2 = Best(LoadLibxml2, documents);
    if (!ours.ok || !expat.ok || !libxml2.ok) {
        std::fprintf(
            stderr, "could not measure: %s: a load failed (ours %s, expat %s, libxml2 %s)\n", title,
            ours.ok ? "ok" : "failed", expat.ok ? "ok" : "failed", libxml2.ok ? "ok" : "failed");
        return false;
    }
    const double megabytes = static_cast<double>(bytes) / (1 << 20);
    const double oursTime = ours.load + ours.free;
    const double expatTime = expat.load + expat.free;
    const double libxml2Time = libxml2.load + libxml2.free;
    std::printf("%s, %.1f MB (load and free):\n", title, megabytes);
    std::printf("  ours     %8.3f s  %7.1f MB/s  (of it freeing the tree %.3f s)\n", oursTime,
                megabytes / oursTime, ours.free);
    std::printf("  expat    %8.3f s  %7.1f MB/s\n", expatTime, megabytes / expatTime);
    std::printf("  libxml2  %8.3f s  %7.1f MB/s  (of it freeing the tree %.3f s)\n", libxml2Time,
                megabytes / libxml2Time, libxml2.free);
    std::printf(
        "  ratio ours/libxml2 %.2f (goal <= 1.50), ours/expat %.2f (no tree; for reference)\n",
        oursTime / libxml2Time, oursTime / expatTime);
    std::fflush(stdout);
    return true;
}

}  // namespace

int main() {
    xmlInitParser();
    Generator generator(0x9E3779B97F4A7C15ull);
    bool ok = Compare("one document", {generator.Document(kBigSize)});
    std::vector<std::string> hives;
    hives.reserve(kHiveCount);
    for (int i = 0; i < kHiveCount; ++i) hives.push_back(generator.Document(8192));
    ok = Compare("10000 hive-sized documents", hives) && ok;
    xmlCleanupParser();
    return ok ? 0 : 1;
}
