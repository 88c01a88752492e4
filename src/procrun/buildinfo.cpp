/*
 * Extracts the build information that the Go linker embeds in an ELF or PE executable, without
 * running it. A format parser first locates the data region to search and records how virtual
 * addresses map to file offsets. That region is scanned for a marked header, whose flags choose
 * between strings stored inline and strings reached through pointers. The module text found this
 * way is then split into paths, versions and build settings. Malformed or truncated input ends in
 * an empty result, because file reads are bounds-checked against the size taken at open.
 */
#include "procrun/buildinfo.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/file.h"
#include "os/file.h"

namespace procrun {
namespace {

constexpr std::string_view kMagic("\xff Go buildinf:", 14);
// Bytes 0 to 13 hold the magic, byte 14 the pointer size and byte 15 the flags. The rest holds the
// two pointers of the older layout; inline strings start right after these 32 bytes.
constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kAlign = 16;
// The linker puts the block at (or near) the start of its section.
constexpr std::uint64_t kSearchLimit = 64 << 10;
// Longest version or module-information text accepted.
constexpr std::uint64_t kMaxString = 4 << 20;
constexpr std::uint8_t kFlagBigEndian = 1;
// Selects the layout. When it is set, neither the pointer size nor the endian flag is consulted,
// since varint lengths need neither.
constexpr std::uint8_t kFlagInline = 2;

// Positioned reads of one open file.
class Reader {
 public:
  // Must succeed before any read. The members are assigned only after both the open and the size
  // query worked, so a failed call leaves the reader empty, with size 0.
  bool Open(const std::string& path) {
    auto f = os::File::OpenRead(path, {.regular_only = true});
    if (!f) return false;
    auto info = f->Info();
    if (!info) return false;
    file_ = std::move(*f);
    size_ = info->size;
    return true;
  }
  std::uint64_t size() const { return size_; }
  // Exactly `n` bytes at `off`, or false.
  bool Read(std::uint64_t off, std::uint64_t n, std::string* out) const {
    // Written as a subtraction because `off + n` could wrap around for offsets taken from a
    // corrupt header. It also caps the allocation below at the file size.
    if (off > size_ || n > size_ - off) return false;
    out->assign(n, '\0');
    std::uint64_t done = 0;
    while (done < n) {
      auto r = file_.ReadAt(off + done, out->data() + done, n - done);
      // A read may return fewer bytes than asked, hence the loop. Zero bytes means the file ended
      // early, for instance because it shrank after opening, and without this test the loop would
      // not end.
      if (!r || *r == 0) return false;
      done += *r;
    }
    return true;
  }

 private:
  os::File file_;
  std::uint64_t size_ = 0;
};

// Assembles an unsigned integer of up to 8 bytes: the bytes 12 34 (hex) give 0x1234 when `big` is
// set and 0x3412 otherwise. There is no bounds check here, so callers must already hold `off +
// width` bytes.
std::uint64_t Load(std::string_view b, std::size_t off, std::size_t width, bool big) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    // Going through unsigned char keeps bytes of 0x80 and above from being sign-extended into the
    // upper bits.
    std::uint64_t byte = static_cast<unsigned char>(b[off + i]);
    if (big) {
      v = (v << 8) | byte;
    } else {
      v |= byte << (8 * i);
    }
  }
  return v;
}

// One mapping of virtual addresses to file offsets.
struct Segment {
  // `size` counts bytes present in the file, not in memory, so an address in a zero-filled tail
  // has no translation.
  std::uint64_t vaddr = 0, offset = 0, size = 0;
};

// What a format parser finds: where the data to search is, and how to read
// memory addresses (for the older, pointer-based block layout).
struct Image {
  std::uint64_t data_offset = 0, data_size = 0;
  std::vector<Segment> segments;
  bool big_endian = false;
};

// Translates through the first segment containing `addr`; `off` is untouched when none does. Only
// the start address is checked, so a following read is limited by the file size rather than by the
// segment's end.
bool FileOffset(const Image& img, std::uint64_t addr, std::uint64_t* off) {
  for (const auto& s : img.segments) {
    if (addr >= s.vaddr && addr - s.vaddr < s.size) {
      *off = s.offset + (addr - s.vaddr);
      return true;
    }
  }
  return false;
}

// Prefers the section named .go.buildinfo and falls back to the first writable, non-executable
// loadable segment. Segments are collected in both cases because the pointer-based layout needs
// them. It can fail after filling part of `img`, so the caller must reset that before trying
// another format.
bool ParseELF(const Reader& r, Image* img) {
  std::string h;
  // A 64-bit header takes 64 bytes and a 32-bit one 52. The second attempt admits a 32-bit file
  // shorter than 64 bytes; a 64-bit file that short is rejected below.
  if (!r.Read(0, 64, &h) && !r.Read(0, 52, &h)) return false;
  if (h.compare(0, 4, "\x7f" "ELF") != 0) return false;
  const bool is64 = h[4] == 2;
  if (h[4] != 1 && h[4] != 2) return false;
  if (h[5] != 1 && h[5] != 2) return false;
  const bool big = h[5] == 2;
  img->big_endian = big;
  if (is64 && h.size() < 64) return false;
  std::uint64_t phoff, shoff, phentsize, phnum, shentsize, shnum, shstrndx;
  if (is64) {
    phoff = Load(h, 0x20, 8, big);
    shoff = Load(h, 0x28, 8, big);
    phentsize = Load(h, 0x36, 2, big);
    phnum = Load(h, 0x38, 2, big);
    shentsize = Load(h, 0x3A, 2, big);
    shnum = Load(h, 0x3C, 2, big);
    shstrndx = Load(h, 0x3E, 2, big);
  } else {
    phoff = Load(h, 0x1C, 4, big);
    shoff = Load(h, 0x20, 4, big);
    phentsize = Load(h, 0x2A, 2, big);
    phnum = Load(h, 0x2C, 2, big);
    shentsize = Load(h, 0x2E, 2, big);
    shnum = Load(h, 0x30, 2, big);
    shstrndx = Load(h, 0x32, 2, big);
  }
  // Smallest table entries that contain the fields read below. Larger entries are accepted, and
  // the stride is the entry size given in the header.
  const std::size_t ph_min = is64 ? 56 : 32, sh_min = is64 ? 64 : 40;

  // Loadable segments, for address translation and as the fallback data.
  const Segment* writable_data = nullptr;
  std::vector<std::uint32_t> seg_flags;
  if (phentsize >= ph_min && phnum > 0) {
    std::string ph;
    // Both factors are 16-bit values, so the product cannot overflow.
    if (r.Read(phoff, phentsize * phnum, &ph)) {
      for (std::uint64_t i = 0; i < phnum; ++i) {
        std::size_t o = i * phentsize;
        std::uint32_t type = static_cast<std::uint32_t>(Load(ph, o, 4, big));
        if (type != 1 /* PT_LOAD */) continue;
        Segment s;
        std::uint32_t flags;
        if (is64) {
          flags = static_cast<std::uint32_t>(Load(ph, o + 4, 4, big));
          s.offset = Load(ph, o + 8, 8, big);
          s.vaddr = Load(ph, o + 16, 8, big);
          s.size = Load(ph, o + 32, 8, big);
        } else {
          s.offset = Load(ph, o + 4, 4, big);
          s.vaddr = Load(ph, o + 8, 4, big);
          s.size = Load(ph, o + 16, 4, big);
          flags = static_cast<std::uint32_t>(Load(ph, o + 24, 4, big));
        }
        img->segments.push_back(s);
        seg_flags.push_back(flags);
      }
      // Runs after the loop above has finished, because a later push_back could reallocate the
      // vector and leave `writable_data` dangling. `seg_flags` shares its indices with `segments`,
      // which therefore has to be empty on entry.
      for (std::size_t i = 0; i < img->segments.size(); ++i) {
        // Flags 6 (read and write) give 2 and match; 5 (read and execute) gives 1 and 7 gives 3,
        // so neither does.
        if ((seg_flags[i] & 3u /* PF_X | PF_W */) == 2u) {
          writable_data = &img->segments[i];
          break;
        }
      }
    }
  }

  // The block's own section, when the section table names it.
  if (shentsize >= sh_min && shnum > 0 && shstrndx < shnum) {
    std::string sh;
    if (r.Read(shoff, shentsize * shnum, &sh)) {
      auto field = [&](std::uint64_t i, std::size_t off64, std::size_t off32) {
        std::size_t o = i * shentsize;
        return is64 ? Load(sh, o + off64, 8, big) : Load(sh, o + off32, 4, big);
      };
      auto name_off = [&](std::uint64_t i) { return Load(sh, i * shentsize, 4, big); };
      auto type_of = [&](std::uint64_t i) { return Load(sh, i * shentsize + 4, 4, big); };
      std::uint64_t str_off = field(shstrndx, 24, 16), str_size = field(shstrndx, 32, 20);
      std::string names;
      if (str_size <= (1u << 20) && r.Read(str_off, str_size, &names)) {
        for (std::uint64_t i = 0; i < shnum; ++i) {
          std::uint64_t n = name_off(i);
          // The offset must fall inside the name table. The string's own terminator then stops
          // strcmp even if the last name lacks one.
          if (n >= names.size()) continue;
          if (std::strcmp(names.c_str() + n, ".go.buildinfo") != 0) continue;
          // Such a section occupies no bytes in the file, so its offset would point at unrelated
          // data.
          if (type_of(i) == 8 /* SHT_NOBITS */) continue;
          img->data_offset = field(i, 24, 16);
          img->data_size = field(i, 32, 20);
          return true;
        }
      }
    }
  }
  if (writable_data == nullptr) return false;
  img->data_offset = writable_data->offset;
  img->data_size = writable_data->size;
  return true;
}

// Walks from the DOS header to the PE header, the optional header and then the section table. All
// sections are recorded for address translation, while the first initialized, read-write data
// section becomes the region to search. Fields are little-endian throughout.
bool ParsePE(const Reader& r, Image* img) {
  std::string dos;
  if (!r.Read(0, 64, &dos) || dos[0] != 'M' || dos[1] != 'Z') return false;
  std::uint64_t pe = Load(dos, 0x3C, 4, false);
  std::string hdr;
  if (!r.Read(pe, 24, &hdr) || hdr.compare(0, 4, std::string_view("PE\0\0", 4)) != 0) return false;
  std::uint64_t nsect = Load(hdr, 4 + 2, 2, false);
  std::uint64_t opt_size = Load(hdr, 4 + 16, 2, false);
  std::string opt;
  // 32 bytes cover the image base in both variants: bytes 24 to 31 in the 64-bit one, 28 to 31 in
  // the 32-bit one.
  if (opt_size < 32 || !r.Read(pe + 24, opt_size, &opt)) return false;
  std::uint64_t magic = Load(opt, 0, 2, false);
  std::uint64_t image_base;
  if (magic == 0x20b) {
    image_base = Load(opt, 24, 8, false);
  } else if (magic == 0x10b) {
    image_base = Load(opt, 28, 4, false);
  } else {
    return false;
  }
  std::string sects;
  if (nsect == 0 || !r.Read(pe + 24 + opt_size, 40 * nsect, &sects)) return false;
  constexpr std::uint64_t kDataRW = 0x00000040 | 0x40000000 | 0x80000000;
  constexpr std::uint64_t kAlign32 = 0x00600000;
  bool found = false;
  for (std::uint64_t i = 0; i < nsect; ++i) {
    std::size_t o = i * 40;
    std::uint64_t vsize = Load(sects, o + 8, 4, false);
    std::uint64_t va = Load(sects, o + 12, 4, false);
    std::uint64_t raw_size = Load(sects, o + 16, 4, false);
    std::uint64_t raw_ptr = Load(sects, o + 20, 4, false);
    std::uint64_t chars = Load(sects, o + 36, 4, false);
    // Section addresses are relative to the image base, whereas pointers in the block are
    // absolute. The raw size is padded, so the smaller size counts: virtual 0x1234 with raw 0x1400
    // maps 0x1234 bytes. A zero virtual size falls back to the raw size.
    img->segments.push_back({image_base + va, raw_ptr, std::min(raw_size, vsize ? vsize : raw_size)});
    // The alignment bits are masked out before an exact comparison: 0xC0600040 becomes 0xC0000040
    // and matches, while a section that is also executable does not.
    if (!found && va != 0 && raw_size != 0 && (chars & ~kAlign32) == kDataRW) {
      img->data_offset = raw_ptr;
      img->data_size = raw_size;
      found = true;
    }
  }
  return found;
}

// Decodes seven bits per byte, lowest group first, with the high bit meaning that more follow: AC
// 02 (hex) gives 0x2C + (2 << 7) = 300. `pos` ends just past the number. Input that runs out, or a
// tenth byte that still continues, fails.
bool ReadUvarint(std::string_view b, std::size_t* pos, std::uint64_t* out) {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (*pos >= b.size()) return false;
    auto byte = static_cast<unsigned char>(b[(*pos)++]);
    v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      *out = v;
      return true;
    }
  }
  return false;
}

// A string of the pointer-based layout: a (data pointer, length) pair at `addr`.
bool ReadStringAt(const Reader& r, const Image& img, std::uint64_t addr, std::size_t ptr_size, bool big,
                  std::string* out) {
  std::uint64_t off;
  std::string hdr;
  if (!FileOffset(img, addr, &off) || !r.Read(off, 2 * ptr_size, &hdr)) return false;
  std::uint64_t data = Load(hdr, 0, ptr_size, big), len = Load(hdr, ptr_size, ptr_size, big);
  if (len > kMaxString) return false;
  // An empty string may carry a pointer that maps nowhere, so it is accepted before the data
  // address is translated.
  if (len == 0) {
    out->clear();
    return true;
  }
  return FileOffset(img, data, &off) && r.Read(off, len, out);
}

// Undoes Go's string quoting (the forms its quoting produces).
bool Unquote(std::string_view q, std::string* out) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  out->clear();
  for (std::size_t i = 1; i + 1 < q.size(); ++i) {
    char c = q[i];
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    // The character after the backslash must come before the closing quote, otherwise the escape
    // is incomplete.
    if (++i + 1 > q.size() - 1) return false;
    char e = q[i];
    // Reads `n` hex digits after the escape letter at `i` and leaves `i` on the last one, so the
    // loop's own increment moves past it. Digits may not reach into the closing quote.
    auto hex = [&](std::size_t n, std::uint32_t* v) {
      if (i + n >= q.size() - 1) return false;
      *v = 0;
      for (std::size_t k = 1; k <= n; ++k) {
        char h = q[i + k];
        int d = (h >= '0' && h <= '9') ? h - '0'
                : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                         : -1;
        if (d < 0) return false;
        *v = *v * 16 + static_cast<std::uint32_t>(d);
      }
      i += n;
      return true;
    };
    std::uint32_t v = 0;
    switch (e) {
      case 'n': out->push_back('\n'); break;
      case 't': out->push_back('\t'); break;
      case 'r': out->push_back('\r'); break;
      case 'a': out->push_back('\a'); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'v': out->push_back('\v'); break;
      case '\\': out->push_back('\\'); break;
      case '"': out->push_back('"'); break;
      case '\'': out->push_back('\''); break;
      case 'x':
        if (!hex(2, &v)) return false;
        // This escape yields one raw byte, unlike the two below, which yield a code point in
        // UTF-8.
        out->push_back(static_cast<char>(v));
        break;
      case 'u':
      case 'U':
        if (!hex(e == 'u' ? 4 : 8, &v) || v > 0x10FFFF) return false;
        if (v < 0x80) {
          out->push_back(static_cast<char>(v));
        } else if (v < 0x800) {
          out->push_back(static_cast<char>(0xC0 | (v >> 6)));
          out->push_back(static_cast<char>(0x80 | (v & 0x3F)));
        } else if (v < 0x10000) {
          out->push_back(static_cast<char>(0xE0 | (v >> 12)));
          out->push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
          out->push_back(static_cast<char>(0x80 | (v & 0x3F)));
        } else {
          out->push_back(static_cast<char>(0xF0 | (v >> 18)));
          out->push_back(static_cast<char>(0x80 | ((v >> 12) & 0x3F)));
          out->push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
          out->push_back(static_cast<char>(0x80 | (v & 0x3F)));
        }
        break;
      default:
        return false;
    }
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

// Reads tab-separated lines whose first field names their kind. Lines without a tab, of another
// kind or with a malformed setting are skipped, so one bad line does not lose the rest. The Go
// version is not part of this text; ReadBuildInfo adds it.
BuildInfo ParseModuleInfo(std::string_view mod) {
  // The text sits between two 16-byte sentinels.
  if (mod.size() >= 33 && mod[mod.size() - 17] == '\n') mod = mod.substr(16, mod.size() - 32);
  BuildInfo info;
  while (!mod.empty()) {
    auto nl = mod.find('\n');
    std::string_view line = mod.substr(0, nl);
    mod = nl == std::string_view::npos ? std::string_view() : mod.substr(nl + 1);
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view kind = line.substr(0, tab), rest = line.substr(tab + 1);
    if (kind == "path") {
      info.path = std::string(rest);
    } else if (kind == "mod") {
      // The fields are path, version and possibly more; anything after the version is dropped. A
      // line with the path alone leaves the version empty.
      auto t1 = rest.find('\t');
      info.module_path = std::string(rest.substr(0, t1));
      if (t1 != std::string_view::npos) {
        std::string_view v = rest.substr(t1 + 1);
        info.module_version = std::string(v.substr(0, v.find('\t')));
      }
    } else if (kind == "build") {
      std::string key, value;
      std::string_view after;
      if (!rest.empty() && rest.front() == '"') {
        // A quoted key: find its closing quote.
        std::size_t i = 1;
        for (; i < rest.size(); ++i) {
          if (rest[i] == '\\') {
            // Steps over the escaped character, so an escaped quote does not end the key. A
            // trailing backslash pushes `i` past the end, which the test below catches.
            ++i;
          } else if (rest[i] == '"') {
            break;
          }
        }
        if (i >= rest.size() || !Unquote(rest.substr(0, i + 1), &key)) continue;
        after = rest.substr(i + 1);
        if (after.empty() || after.front() != '=') continue;
        after.remove_prefix(1);
      } else {
        // Splits at the first equals sign, so later ones stay in the value: `-ldflags=-X a=b`
        // gives the key `-ldflags` and the value `-X a=b`.
        auto eq = rest.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        key = std::string(rest.substr(0, eq));
        after = rest.substr(eq + 1);
      }
      if (!after.empty() && after.front() == '"') {
        if (!Unquote(after, &value)) continue;
      } else {
        value = std::string(after);
      }
      info.settings.emplace_back(std::move(key), std::move(value));
    }
  }
  return info;
}

std::optional<BuildInfo> ReadBuildInfo(const std::string& path) {
  Reader r;
  if (path.empty() || !r.Open(path)) return std::nullopt;
  Image img;
  if (!ParseELF(r, &img)) {
    // Drops segments and offsets that a failed ELF attempt may have left behind; they would
    // otherwise take part in address translation.
    img = Image{};
    if (!ParsePE(r, &img)) return std::nullopt;
  }
  if (img.data_size == 0) return std::nullopt;
  std::string data;
  std::uint64_t n = std::min(img.data_size, kSearchLimit);
  if (img.data_offset > r.size()) return std::nullopt;
  // A header may declare more data than the file holds. Clamping lets the part that exists be
  // searched instead of failing the read.
  n = std::min(n, r.size() - img.data_offset);
  if (!r.Read(img.data_offset, n, &data)) return std::nullopt;

  std::size_t at = std::string::npos;
  // Checks 16-byte steps counted from the start of the region, not from the start of the file. The
  // loop bound guarantees that a match has its full 32-byte header in `data`.
  for (std::size_t i = 0; i + kHeaderSize <= data.size(); i += kAlign) {
    if (std::string_view(data).substr(i, kMagic.size()) == kMagic) {
      at = i;
      break;
    }
  }
  if (at == std::string::npos) return std::nullopt;
  std::string_view block = std::string_view(data).substr(at);
  const auto ptr_size = static_cast<std::size_t>(static_cast<unsigned char>(block[14]));
  const auto flags = static_cast<std::uint8_t>(block[15]);

  std::string version, modinfo;
  if (flags & kFlagInline) {
    // Strings follow the header, each prefixed by its varint length. The
    // search window may cut them: read them from the file.
    const std::uint64_t base_off = img.data_offset + at + kHeaderSize;
    if (base_off > r.size()) return std::nullopt;
    const std::uint64_t avail = r.size() - base_off;
    std::string window;
    // Reads at least `need` bytes after the header (fewer only at the end of the file).
    auto ensure = [&](std::uint64_t need) {
      if (window.size() >= need) return true;
      // Reads at least 64 KiB when the file has that much, so short strings need a single read. A
      // larger request reloads from the same `base_off`, which keeps `pos` valid.
      std::uint64_t want = std::min(avail, std::max<std::uint64_t>(need, kSearchLimit));
      return r.Read(base_off, want, &window) && window.size() >= need;
    };
    std::size_t pos = 0;
    auto read_string = [&](std::string* out) {
      // A varint takes at most 10 bytes. Near the end of the file fewer may remain, so the request
      // is capped and the decoder decides whether they suffice.
      if (!ensure(std::min<std::uint64_t>(avail, pos + 10))) return false;
      std::uint64_t len = 0;
      // The length limit is checked before the next request, which keeps `pos + len` from
      // overflowing and bounds the memory used.
      if (!ReadUvarint(window, &pos, &len) || len > kMaxString) return false;
      if (!ensure(pos + len)) return false;
      out->assign(window, pos, len);
      pos += len;
      return true;
    };
    if (!read_string(&version) || !read_string(&modinfo)) return std::nullopt;
  } else {
    if (ptr_size != 4 && ptr_size != 8) return std::nullopt;
    const bool big = (flags & kFlagBigEndian) != 0;
    if (block.size() < 16 + 2 * ptr_size) return std::nullopt;
    // These are addresses of string headers, not of the text itself. With 8-byte pointers the
    // version's address is in bytes 16 to 23 and the module text's in bytes 24 to 31.
    std::uint64_t vp = Load(block, 16, ptr_size, big), mp = Load(block, 16 + ptr_size, ptr_size, big);
    if (!ReadStringAt(r, img, vp, ptr_size, big, &version)) return std::nullopt;
    if (!ReadStringAt(r, img, mp, ptr_size, big, &modinfo)) return std::nullopt;
  }
  BuildInfo info = ParseModuleInfo(modinfo);
  info.go_version = std::move(version);
  return info;
}

// Gives the first 8 characters of the recorded revision. A shorter revision is passed over, and an
// unreadable file and a missing setting both give an empty string.
std::string ReadBuildID(const std::string& path) {
  auto info = ReadBuildInfo(path);
  if (!info) return {};
  for (const auto& [key, value] : info->settings) {
    if (key == "vcs.revision" && value.size() >= 8) return value.substr(0, 8);
  }
  return {};
}

std::string ReadModulePath(const std::string& path) {
  auto info = ReadBuildInfo(path);
  if (!info) return {};
  // Trim returns a view into `info`, so the text is copied before `info` goes out of scope.
  return std::string(Trim(info->module_path));
}

}  // namespace procrun
