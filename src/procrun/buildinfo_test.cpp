// Build information read from synthesised ELF and PE executables.
#include "procrun/buildinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace procrun {
namespace {

namespace fs = std::filesystem;

// The magic fills 14 bytes, so the pointer-size and flag bytes that Block appends next land at
// offsets 14 and 15.
const std::string kMagic("\xff Go buildinf:", 14);
// The sentinels the toolchain puts around the module information.
const std::string kSentinelStart("0w\xaf\x0c\x92t\b\x02\x41\xe1\xc1\x07\xe6\xd6\x18\xe6", 16);
// The length is passed because the bytes include a zero, at which the constructor without a length
// would stop.
const std::string kSentinelEnd("\xf9\x32\x43\x31\x86\x18\x20\x72\x00\x82\x42\x10\x41\x16\xd8\xf2", 16);

// Writes the low `width` bytes of v at `off`, first growing the string with zeros when it is too
// short. Put(b, 0, 0x1234, 2, true) stores 12 34; with `big` false it stores 34 12.
void Put(std::string& b, std::size_t off, std::uint64_t v, int width, bool big) {
  if (b.size() < off + width) b.resize(off + width, '\0');
  for (int i = 0; i < width; ++i) {
    int shift = big ? 8 * (width - 1 - i) : 8 * i;
    b[off + i] = static_cast<char>((v >> shift) & 0xff);
  }
}

// Base-128 varint: seven bits a byte, lowest group first, with the top bit set on each byte but
// the last. 300 becomes AC 02, and 0 still gives one zero byte.
std::string Uvarint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

std::string WrapModinfo(const std::string& text) { return kSentinelStart + text + kSentinelEnd; }

// kInline puts each string behind its varint length, after a 32-byte header. kPointer stores
// addresses instead, each leading to a string header of data address and length, so a reader has
// to map addresses back to file offsets.
enum class Layout { kInline, kPointer };

// The block as the linker writes it, for a section loaded at `vaddr`.
// `lead` zero bytes come before it (the reader searches 16-byte steps).
std::string Block(Layout layout, int ptr_size, bool big, std::uint64_t vaddr, const std::string& version,
                  const std::string& modinfo, std::size_t lead = 32) {
  std::string b(lead, '\0');
  b += kMagic;
  b.push_back(static_cast<char>(ptr_size));
  if (layout == Layout::kInline) {
    // Bit 1 of the flag byte marks the inline layout, bit 0 big-endian order.
    b.push_back(static_cast<char>(2 | (big ? 1 : 0)));
    // Pads the header with zeros so that the first length starts exactly 32 bytes after the start
    // of the magic.
    b.resize(lead + 32, '\0');
    b += Uvarint(version.size()) + version + Uvarint(modinfo.size()) + modinfo;
    return b;
  }
  b.push_back(static_cast<char>(big ? 1 : 0));
  // Header, two string headers, then the string bytes.
  const std::size_t hdr = lead + 32, s1 = hdr, s2 = hdr + 2 * ptr_size, data = hdr + 4 * ptr_size;
  b.resize(data, '\0');
  // Stored pointers are load addresses, so vaddr is added to each offset. It must match the
  // address that Elf or Pe gives the data, or the strings resolve to the wrong place.
  Put(b, lead + 16, vaddr + s1, ptr_size, big);
  Put(b, lead + 16 + ptr_size, vaddr + s2, ptr_size, big);
  Put(b, s1, vaddr + data, ptr_size, big);
  Put(b, s1 + ptr_size, version.size(), ptr_size, big);
  Put(b, s2, vaddr + data + version.size(), ptr_size, big);
  Put(b, s2 + ptr_size, modinfo.size(), ptr_size, big);
  b += version + modinfo;
  return b;
}

struct ElfOptions {
  bool is64 = true;
  bool big = false;
  bool with_section = true;  // a .go.buildinfo section; else only a writable segment
};

// The first 0x1000 bytes hold the headers and form the text segment, which ends at the address
// where the data segment begins. Address and file offset differ by 0x400000, so a reader that
// confuses the two misses the strings.
constexpr std::uint64_t kElfDataOffset = 0x1000;
constexpr std::uint64_t kElfDataVaddr = 0x401000;

// Lays the file out as headers, data, section names and section table. Contents are appended first
// and the headers filled in afterwards, because the section offsets depend on the length of
// `data`.
std::string Elf(const ElfOptions& o, const std::string& data) {
  const bool big = o.big;
  const std::size_t ehsize = o.is64 ? 64 : 52, phentsize = o.is64 ? 56 : 32, shentsize = o.is64 ? 64 : 40;
  std::string f(kElfDataOffset, '\0');
  f[0] = 0x7f, f[1] = 'E', f[2] = 'L', f[3] = 'F';
  f[4] = o.is64 ? 2 : 1;
  f[5] = big ? 2 : 1;
  f[6] = 1;
  const std::uint64_t phoff = ehsize;
  f += data;
  // Rounds the size up to a multiple of 16: 100 bytes become 112.
  f.resize((f.size() + 15) / 16 * 16, '\0');
  // Sections refer to their names by offset into this table: ".go.buildinfo" starts at 1 and
  // ".shstrtab" at 15. Renaming one moves the offsets passed to `sh` below.
  const std::string shstr = std::string("\0.go.buildinfo\0.shstrtab\0", 25);
  const std::uint64_t shstr_off = f.size();
  f += shstr;
  f.resize((f.size() + 15) / 16 * 16, '\0');
  const std::uint64_t shoff = f.size();
  // Entry 0 stays all zero, as ELF reserves it; entries 1 and 2 are filled in at the end.
  const int shnum = o.with_section ? 3 : 0;
  f.resize(shoff + shentsize * shnum, '\0');
  // The fields written through this helper sit at different offsets in the two ELF classes, so
  // each call gives both offsets and both widths.
  auto w = [&](std::size_t off64, std::size_t off32, std::uint64_t v, int w64, int w32) {
    if (o.is64) {
      Put(f, off64, v, w64, big);
    } else {
      Put(f, off32, v, w32, big);
    }
  };
  Put(f, 16, 2, 2, big);                    // e_type: executable
  Put(f, 18, o.is64 ? 62 : 3, 2, big);      // e_machine
  Put(f, 20, 1, 4, big);                    // e_version
  w(0x20, 0x1C, phoff, 8, 4);               // e_phoff
  w(0x28, 0x20, o.with_section ? shoff : 0, 8, 4);
  w(0x34, 0x28, ehsize, 2, 2);              // e_ehsize
  w(0x36, 0x2A, phentsize, 2, 2);
  w(0x38, 0x2C, 2, 2, 2);                   // e_phnum: text + data
  w(0x3A, 0x2E, shentsize, 2, 2);
  w(0x3C, 0x30, shnum, 2, 2);
  // Index of the section that holds the section names, entry 2 below.
  w(0x3E, 0x32, o.with_section ? 2 : 0, 2, 2);
  // Program headers: a read-execute text segment, then the writable data segment.
  for (int i = 0; i < 2; ++i) {
    std::size_t p = phoff + i * phentsize;
    std::uint32_t flags = i == 0 ? 5 : 6;  // R|X, R|W
    std::uint64_t off = i == 0 ? 0 : kElfDataOffset, vaddr = i == 0 ? 0x400000 : kElfDataVaddr;
    std::uint64_t size = i == 0 ? kElfDataOffset : data.size();
    Put(f, p, 1, 4, big);  // PT_LOAD
    // The 64-bit entry has its flags right after the type, the 32-bit entry near its end, so the
    // two cannot share one field order.
    if (o.is64) {
      Put(f, p + 4, flags, 4, big);
      Put(f, p + 8, off, 8, big);
      Put(f, p + 16, vaddr, 8, big);
      Put(f, p + 24, vaddr, 8, big);
      Put(f, p + 32, size, 8, big);
      Put(f, p + 40, size, 8, big);
    } else {
      Put(f, p + 4, off, 4, big);
      Put(f, p + 8, vaddr, 4, big);
      Put(f, p + 12, vaddr, 4, big);
      Put(f, p + 16, size, 4, big);
      Put(f, p + 20, size, 4, big);
      Put(f, p + 24, flags, 4, big);
    }
  }
  if (o.with_section) {
    auto sh = [&](int i, std::uint32_t name, std::uint32_t type, std::uint64_t flags, std::uint64_t addr,
                  std::uint64_t off, std::uint64_t size) {
      std::size_t s = shoff + i * shentsize;
      Put(f, s, name, 4, big);
      Put(f, s + 4, type, 4, big);
      if (o.is64) {
        Put(f, s + 8, flags, 8, big);
        Put(f, s + 16, addr, 8, big);
        Put(f, s + 24, off, 8, big);
        Put(f, s + 32, size, 8, big);
      } else {
        Put(f, s + 8, flags, 4, big);
        Put(f, s + 12, addr, 4, big);
        Put(f, s + 16, off, 4, big);
        Put(f, s + 20, size, 4, big);
      }
    };
    // Flags 3 mean writable and loaded. Address and offset repeat those of the data segment, so
    // both routes lead to the same bytes.
    sh(1, 1, 1 /* PROGBITS */, 3, kElfDataVaddr, kElfDataOffset, data.size());
    sh(2, 15, 3 /* STRTAB */, 0, 0, shstr_off, shstr.size());
  }
  return f;
}

// The address of .data differs from its file offset, so stored pointers can be resolved only
// through the section table.
constexpr std::uint64_t kPeDataRVA = 0x2000;
constexpr std::uint64_t kPeDataRaw = 0x600;

// The 64-bit base does not fit in 32 bits, so it is written as an 8-byte field; the other fits in
// 4 bytes.
std::uint64_t PeImageBase(bool pe32plus) { return pe32plus ? 0x140000000ull : 0x400000ull; }

// Builds a PE file whose headers fit in the first 0x400 bytes: in the PE32+ form the section table
// starts at 0x98 + 240 = 392 and its two 40-byte entries end at 472.
std::string Pe(bool pe32plus, const std::string& data) {
  std::string f(0x400, '\0');
  f[0] = 'M', f[1] = 'Z';
  const std::size_t pe = 0x80;
  Put(f, 0x3C, pe, 4, false);
  f[pe] = 'P', f[pe + 1] = 'E';
  const std::size_t opt_size = pe32plus ? 240 : 224;
  Put(f, pe + 4, pe32plus ? 0x8664 : 0x14c, 2, false);
  Put(f, pe + 6, 2, 2, false);  // sections
  Put(f, pe + 20, opt_size, 2, false);
  const std::size_t opt = pe + 24;
  Put(f, opt, pe32plus ? 0x20b : 0x10b, 2, false);
  // PE32 has one more 4-byte field ahead of the image base, hence offset 28 instead of 24.
  if (pe32plus) {
    Put(f, opt + 24, PeImageBase(true), 8, false);
  } else {
    Put(f, opt + 28, PeImageBase(false), 4, false);
  }
  const std::size_t sect = opt + opt_size;
  // Raw data is padded to whole blocks of 0x200 bytes, so 300 bytes take 512, while the virtual
  // size keeps the exact length.
  const std::uint64_t raw_size = (data.size() + 0x1ff) / 0x200 * 0x200;
  auto section = [&](int i, const char* name, std::uint64_t vsize, std::uint64_t va, std::uint64_t rsize,
                     std::uint64_t rptr, std::uint64_t chars) {
    std::size_t s = sect + 40 * i;
    for (int k = 0; name[k] != 0 && k < 8; ++k) f[s + k] = name[k];
    Put(f, s + 8, vsize, 4, false);
    Put(f, s + 12, va, 4, false);
    Put(f, s + 16, rsize, 4, false);
    Put(f, s + 20, rptr, 4, false);
    Put(f, s + 36, chars, 4, false);
  };
  section(0, ".text", 0x100, 0x1000, 0x200, 0x400, 0x60000020);
  // Unlike .text, this section has the writable bit (0x80000000) set in its characteristics.
  section(1, ".data", data.size(), kPeDataRVA, raw_size, kPeDataRaw, 0xC0000040);
  // Supplies the 0x200 raw bytes of .text as zeros, so that the data starts at kPeDataRaw.
  f.resize(kPeDataRaw, '\0');
  f += data;
  f.resize(kPeDataRaw + raw_size, '\0');
  return f;
}

const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";
// The "path" and "mod" lines differ, so a reader that mixes them up is caught. The revision is the
// fourth of five build lines, which makes it settings[3] below.
const std::string kModinfo =
    "path\texample.com/quorvel/reporter/cmd/reporter\n"
    "mod\texample.com/quorvel/reporter\t(devel)\t\n"
    "dep\tgolang.org/x/sys\tv0.20.0\th1:abc=\n"
    "build\t-compiler=gc\n"
    "build\tCGO_ENABLED=0\n"
    "build\tvcs=git\n"
    "build\tvcs.revision=" + kRevision + "\n"
    "build\tvcs.modified=false\n";

class BuildInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorvel-buildinfo-XXXXXX";
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream is closed at the end of its statement, so the bytes are on file before
  // the path is returned. Writing the same name again replaces the content.
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string dir_;
};

struct FormatCase {
  const char* name;
  std::function<std::string(const std::string& modinfo)> build;
};

// Varies container, word size, byte order, string layout and the way to the block, and expects the
// same result from each combination.
TEST_F(BuildInfoTest, ReadsEveryExecutableFormatAndLayout) {
  const std::string version = "go1.22.4";
  const FormatCase cases[] = {
      {"elf64-le-section",
       [&](const std::string& m) { return Elf({}, Block(Layout::kInline, 8, false, kElfDataVaddr, version, m)); }},
      {"elf32-be-section",
       [&](const std::string& m) {
         return Elf({.is64 = false, .big = true}, Block(Layout::kInline, 4, true, kElfDataVaddr, version, m));
       }},
      {"elf64-writable-segment",
       [&](const std::string& m) {
         // Without a section table the block has to be found through the writable segment. The
         // lead of 48 is still a multiple of 16, as the search step demands.
         return Elf({.with_section = false}, Block(Layout::kInline, 8, false, kElfDataVaddr, version, m, 48));
       }},
      {"elf64-pointer-layout",
       [&](const std::string& m) { return Elf({}, Block(Layout::kPointer, 8, false, kElfDataVaddr, version, m)); }},
      {"elf32-be-pointer-layout",
       [&](const std::string& m) {
         return Elf({.is64 = false, .big = true}, Block(Layout::kPointer, 4, true, kElfDataVaddr, version, m));
       }},
      {"pe32plus-data",
       [&](const std::string& m) {
         return Pe(true, Block(Layout::kInline, 8, false, PeImageBase(true) + kPeDataRVA, version, m, 64));
       }},
      {"pe32-pointer-layout",
       [&](const std::string& m) {
         // The pointers include the image base: the data starts at 0x402000, so the first string
         // header, 64 bytes in, is stored as 0x402040.
         return Pe(false, Block(Layout::kPointer, 4, false, PeImageBase(false) + kPeDataRVA, version, m));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Write(std::string(c.name) + ".exe", c.build(WrapModinfo(kModinfo)));
    auto info = ReadBuildInfo(path);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->go_version, version);
    EXPECT_EQ(info->path, "example.com/quorvel/reporter/cmd/reporter");
    EXPECT_EQ(info->module_version, "(devel)");
    // The "dep" line is not a setting. A wrong count ends the test here, before the index below
    // could run out of range.
    ASSERT_EQ(info->settings.size(), 5u);
    EXPECT_EQ(info->settings[3].first, "vcs.revision");
    EXPECT_EQ(ReadBuildID(path), "01234567");
    EXPECT_EQ(ReadModulePath(path), "example.com/quorvel/reporter");
  }
}

// Checks the eight-character rule at its edges, the unquoting of keys and values, and the trimming
// of the module path.
TEST_F(BuildInfoTest, BuildIDFromTheRevisionSetting) {
  struct Case {
    const char* name;
    std::string modinfo;
    std::string want_id;
    std::string want_module;
  };
  const Case cases[] = {
      {"forty characters", kModinfo, "01234567", "example.com/quorvel/reporter"},
      {"exactly eight", "mod\tm\nbuild\tvcs.revision=abcdefgh\n", "abcdefgh", "m"},
      {"three characters", "mod\tm\nbuild\tvcs.revision=abc\n", "", "m"},
      {"no revision", "mod\tm\nbuild\tvcs=git\n", "", "m"},
      {"first long enough wins", "build\tvcs.revision=abc\nbuild\tvcs.revision=fedcba9876543210\n", "fedcba98", ""},
      {"quoted value", "build\tvcs.revision=\"deadbeefcafe\"\n", "deadbeef", ""},
      {"quoted key", "build\t\"vcs.revision\"=\"0badc0de99\"\n", "0badc0de", ""},
      {"module path trimmed", "mod\t  example.com/spaced \t(devel)\t\n", "", "example.com/spaced"},
      {"no sentinels", "mod\tplain/module\nbuild\tvcs.revision=1234567890\n", "12345678", "plain/module"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name decides whether sentinels are added, so renaming that case changes its
    // input.
    const bool wrap = std::string(c.name) != "no sentinels";
    std::string modinfo = wrap ? WrapModinfo(c.modinfo) : c.modinfo;
    std::string path = Write("case.exe", Elf({}, Block(Layout::kInline, 8, false, kElfDataVaddr, "go1.22", modinfo)));
    EXPECT_EQ(ReadBuildID(path), c.want_id);
    EXPECT_EQ(ReadModulePath(path), c.want_module);
  }
}

TEST_F(BuildInfoTest, UnreadableExecutablesGiveEmptyTexts) {
  std::string good = Elf({}, Block(Layout::kInline, 8, false, kElfDataVaddr, "go1.22", WrapModinfo(kModinfo)));
  std::string no_magic = Elf({}, std::string(256, '\0'));
  // The module information's length runs past the end of the file.
  std::string cut = good.substr(0, kElfDataOffset + 32 + 32 + 10);
  // A well-formed PE file whose data lacks the magic.
  std::string bad_pe = Pe(true, std::string(128, 'x'));
  // Shorter than the 64-byte ELF header, though it still starts with the ELF signature.
  std::string header_only = good.substr(0, 40);
  const std::pair<const char*, std::string> files[] = {
      {"empty", ""},          {"text", "#!/bin/sh\necho hi\n"}, {"no block", no_magic},
      {"cut block", cut},     {"pe without block", bad_pe},    {"cut header", header_only},
  };
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    std::string path = Write("bad.exe", bytes);
    EXPECT_FALSE(ReadBuildInfo(path).has_value());
    EXPECT_EQ(ReadBuildID(path), "");
    EXPECT_EQ(ReadModulePath(path), "");
  }
  // A missing file and a directory must also end in an empty text, not in an exception.
  EXPECT_EQ(ReadBuildID(dir_ + "/missing.exe"), "");
  EXPECT_EQ(ReadBuildID(dir_), "");
  EXPECT_EQ(ReadBuildID(""), "");
  // A real executable built by another toolchain carries no block.
  EXPECT_EQ(ReadBuildID("/proc/self/exe"), "");
  EXPECT_EQ(ReadModulePath("/proc/self/exe"), "");
}

}  // namespace
}  // namespace procrun
