// Corrupt and hostile files: truncation, cycles, links outside the file,
// counts and lengths that do not fit, long chains and fan-out. The reader
// must answer false (or open without the broken part) and never crash, hang,
// exhaust memory or deliver wrong values.
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "MdfFixture.h"
#include "TestData.h"
#include "mdf/CCBlockOp.h"
#include "mdf/CGBlockOp.h"
#include "mdf/CNBlockOp.h"
#include "mdf/DGBlockOp.h"
#include "mdf/DataRec.h"
#include "mdf/HDBlockOp.h"
#include "mdf/IDBlockOp.h"

using mdffix::Build;
using mdffix::Image;
using mdffix::Layout;
using mdffix::Opened;

// Every allocation of this test program is counted, so that a test can tell
// the most memory a piece of work held at once. Deterministic, unlike the
// process's resident size: the same allocations give the same figure.
namespace heap {
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

// The most bytes held at once while body ran, above what was held before.
size_t PeakDuring(const std::function<void()>& body) {
  const size_t before = g_live.load();
  g_peak.store(before);
  body();
  return g_peak.load() - before;
}
}  // namespace heap

void* operator new(size_t size) {
  void* p = std::malloc(size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  const size_t live = heap::g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = heap::g_peak.load();
  while (live > peak && !heap::g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  heap::g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

struct Variant {
  const char* name;
  int version;
  bool littleEndian;
  std::vector<size_t> dtSizes;
};
const Variant kVariants[] = {
    {"v3 little-endian", 3, true, {}},
    {"v3 big-endian", 3, false, {}},
    {"v4 one DT", 4, true, {}},
    {"v4 DL lists", 4, true, {30, 50, 30}},
};

mdffix::File VariantFile(const Variant& v, uint64_t records) {
  mdffix::File f = mdffix::SimpleFile(v.version, records, v.littleEndian);
  f.dataGroups[0].dtSizes = v.dtSizes;
  f.dataGroups[0].blocksPerList = 1;
  return f;
}

// Writes a link of the file's width.
void SetLink(Image& image, int version, uint64_t at, uint64_t target) {
  if (version == 3) {
    image.U32(at, static_cast<uint32_t>(target));
  } else {
    image.U64(at, target);
  }
}

// Runs body on a thread with a small stack, so that a reader that recursed
// once per block of a long chain would overflow it.
void OnSmallStack(const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace

namespace {
// Records of the counter's group that read one after the other from record
// 0, each checked to carry its own index in the 16-bit counter at byte 8.
uint64_t CountedRecords(CCNBlockOp* counter) {
  CCGBlockOp* group = counter->GetChannelGroup();
  std::vector<char> record(group->GetDataRecordSize());
  uint64_t read = 0;
  while (read < group->GetRecordCount() && group->ReadRecord(record.data(), read)) {
    EXPECT_EQ(counter->GetInteger(record.data() + 8), static_cast<int64_t>(read)) << "record " << read;
    ++read;
  }
  return read;
}

// What a file gives: whether it opens, the records of every channel group
// that read one after the other from record 0 (each group until its first
// record that does not), and, when all its records are one run of bytes
// (one group, one data block running to the end of the file), where that
// run starts and its stride.
struct Reading {
  bool opens = false;
  uint64_t records = 0;
  uint64_t runStart = 0;  // 0: not one run
  uint64_t stride = 0;
};
Reading ReadRecords(const std::string& path) {
  Reading r;
  CMDFFileOp mdf;
  r.opens = mdf.ReadFile(path.c_str());
  if (!r.opens) return r;
  int groups = 0;
  for (CDGBlockOp* dg = mdf.GetIDBlock()->GetHeader()->GetFirstDG(); dg != nullptr; dg = dg->GetNexDG()) {
    for (CCGBlockOp* group = dg->GetFirstCG(); group != nullptr; group = group->GetNextCG()) {
      ++groups;
      const DataRec* data = dg->GetDataBlocks();
      if (data != nullptr && data->GetNumBlocks() == 1 && data->GetLength(0) == DataRec::kUnbounded &&
          dg->GetIdBytesBefore() == 0 && dg->GetIdBytesAfter() == 0) {
        r.runStart = data->GetOffset(0);
        r.stride = group->GetDataRecordSize();
      }
      if (!group->CanReadRecords()) continue;
      std::vector<char> record(group->GetDataRecordSize());
      uint64_t read = 0;
      while (read < group->GetRecordCount() && group->ReadRecord(record.data(), read)) ++read;
      r.records += read;
    }
  }
  if (groups != 1) r.runStart = 0;
  return r;
}
}  // namespace

// Every prefix of a valid file, as a recording cut short leaves it: without
// its whole block tree it is refused; with it, it opens and reads exactly
// the whole records that the prefix holds, with their right values.
TEST(MdfRobustness, EveryPrefixReadsTheWholeRecordsItHolds) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    const uint64_t records = 10;
    const uint64_t stride = 11;
    Image full(v.littleEndian);
    const Layout at = Build(VariantFile(v, records), full);
    // The tree (ending with the last channel) lies before the data; the DL
    // lists follow their DT blocks, and each lists one.
    const uint64_t treeEnd = at.cn[0][0].back() + (v.version == 3 ? mdffix::v3::kCnSize : mdffix::v4::kCnSize);
    // Data bytes, in list order, that a prefix of length bytes holds.
    auto dataHeld = [&](uint64_t length) -> uint64_t {
      if (v.dtSizes.empty()) {
        const uint64_t start = at.data[0] + (v.version == 4 ? mdffix::v4::kDtData : 0);
        return length > start ? length - start : 0;
      }
      uint64_t held = 0;
      for (size_t i = 0; i < at.dl[0].size(); ++i) {
        if (length < at.dl[0][i] + full.GetU64(at.dl[0][i] + mdffix::v4::kLength)) break;
        held += v.dtSizes[i];
      }
      return held;
    };
    for (size_t length = 0; length <= full.Size(); ++length) {
      SCOPED_TRACE(::testing::Message() << "prefix " << length);
      Image prefix(v.littleEndian);
      prefix.Bytes().assign(full.Bytes().begin(), full.Bytes().begin() + length);
      Opened o(prefix, "prefix");
      ASSERT_EQ(o.ok, length >= treeEnd);
      if (!o.ok) continue;
      const auto channels = mdffix::AllChannels(o.mdf);
      ASSERT_EQ(channels.size(), 3u);
      EXPECT_EQ(CountedRecords(channels[1]), std::min(records, dataHeld(length) / stride));
    }
  }
}

// Real recordings cut short anywhere: the records read never decrease as
// the cut moves on, and the whole file reads all of its records. Every
// prefix of the small file; of the larger ones, every prefix through the
// block tree and the first records and the last kilobyte, and a sample of
// a thousand or so in between.
TEST(MdfRobustness, PrefixesOfRealFilesReadMoreRecordsAsTheyGrow) {
  TLB_REQUIRE_TESTDATA();
  struct Case {
    const char* file;
    uint64_t records;  // of the whole file
  };
  const Case cases[] = {
      {"asammdf/test_meas_3.00.mdf", 1483},
      {"asammdf/test_meas_4.00.mf4", 1483},
      {"asam-examples/conversion/linear_conversion/dSPACE_LinearConversion.mf4", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::ifstream in(tlbtest::TestDataDir() + "/" + c.file, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    // One file, cut shorter and shorter: the records read may only fall.
    mdffix::TempFile cut(bytes, "cut");
    const Reading whole = ReadRecords(cut.path());
    ASSERT_TRUE(whole.opens);
    EXPECT_EQ(whole.records, c.records);
    uint64_t longer = whole.records;
    const size_t step = std::max<size_t>(1, bytes.size() / 1000);
    for (size_t length = bytes.size(); length-- > 0;) {
      const bool dense = length < 4096 || bytes.size() - length < 1024;
      if (!dense && length % step != 0) continue;
      ASSERT_EQ(truncate(cut.c_str(), static_cast<off_t>(length)), 0);
      const Reading r = ReadRecords(cut.path());
      ASSERT_LE(r.records, longer) << "prefix " << length;
      // Records in one run: every whole record the prefix holds reads.
      if (r.opens && whole.runStart != 0) {
        const uint64_t held = length > whole.runStart ? (length - whole.runStart) / whole.stride : 0;
        ASSERT_EQ(r.records, std::min(held, c.records)) << "prefix " << length;
      }
      longer = r.records;
    }
    EXPECT_EQ(longer, 0u);
  }
}

TEST(MdfRobustness, CyclesInAnyChainAreRefused) {
  struct Case {
    const char* name;
    int version;
    std::function<void(Image&, const Layout&, int)> patch;
  };
  const Case cases[] = {
      {"DG links to itself", 3,
       [](Image& im, const Layout& at, int ver) {
         SetLink(im, ver, at.dg[0] + mdffix::v3::kDgNext, at.dg[0]);
       }},
      {"DG links to itself", 4,
       [](Image& im, const Layout& at, int ver) {
         SetLink(im, ver, at.dg[0] + mdffix::v4::kDgNext, at.dg[0]);
       }},
      {"second DG links back to the first", 4,
       [](Image& im, const Layout& at, int ver) {
         SetLink(im, ver, at.dg[1] + mdffix::v4::kDgNext, at.dg[0]);
       }},
      {"CG links to itself", 3,
       [](Image& im, const Layout& at, int ver) {
         SetLink(im, ver, at.cg[0][0] + mdffix::v3::kCgNext, at.cg[0][0]);
       }},
      {"CG links to itself", 4,
       [](Image& im, const Layout& at, int ver) {
         SetLink(im, ver, at.cg[0][0] + mdffix::v4::kCgNext, at.cg[0][0]);
       }},
      {"last CN links to the first", 3,
       [](Image& im, const Layout& at, int ver) {
         SetLink(im, ver, at.cn[0][0][2] + mdffix::v3::kCnNext, at.cn[0][0][0]);
       }},
      {"last CN links to the first", 4,
       [](Image& im, const Layout& at, int ver) {
         SetLink(im, ver, at.cn[0][0][2] + mdffix::v4::kCnNext, at.cn[0][0][0]);
       }},
      {"CN links to itself", 4,
       [](Image& im, const Layout& at, int ver) {
         SetLink(im, ver, at.cn[0][0][1] + mdffix::v4::kCnNext, at.cn[0][0][1]);
       }},
      {"DL links to itself", 4,
       [](Image& im, const Layout& at, int ver) {
         SetLink(im, ver, at.dl[0][0] + mdffix::v4::kDlNext, at.dl[0][0]);
       }},
      {"third DL links back to the first", 4,
       [](Image& im, const Layout& at, int ver) {
         SetLink(im, ver, at.dl[0][2] + mdffix::v4::kDlNext, at.dl[0][0]);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " v" << c.version);
    mdffix::File f = mdffix::SimpleFile(c.version, 10);
    f.dataGroups[0].dtSizes = c.version == 4 ? std::vector<size_t>{30, 50, 30} : std::vector<size_t>{};
    f.dataGroups[0].blocksPerList = 1;
    f.dataGroups.push_back(f.dataGroups[0]);
    Image image;
    const Layout at = Build(f, image);
    c.patch(image, at, c.version);
    Opened o(image, "cycle");
    EXPECT_FALSE(o.ok);
  }
}

// Links outside the file are corruption, except those that a recording cut
// short leaves behind (to data, a data list or a data block never written):
// such a file opens, and its group reads the records of the data before the
// missing part.
TEST(MdfRobustness, LinksOutsideTheFileAreRefusedUnlessTheDataEndsThere) {
  struct Case {
    const char* name;
    int version;
    std::function<void(Image&, const Layout&)> patch;
    bool opens;
    uint64_t records;  // read when the file opens
  };
  const uint64_t far = 1ull << 40;
  const Case cases[] = {
      {"HD first DG", 4, [&](Image& im, const Layout& at) { im.U64(at.hd + mdffix::v4::kHdFirstDG, far); }, false, 0},
      {"DG next", 3, [&](Image& im, const Layout& at) { im.U32(at.dg[0] + mdffix::v3::kDgNext, 0xFFFFFF00u); }, false, 0},
      {"DG next", 4, [&](Image& im, const Layout& at) { im.U64(at.dg[0] + mdffix::v4::kDgNext, far); }, false, 0},
      {"DG first CG", 4, [&](Image& im, const Layout& at) { im.U64(at.dg[0] + mdffix::v4::kDgFirstCG, far); }, false, 0},
      {"DG data", 3, [&](Image& im, const Layout& at) { im.U32(at.dg[0] + mdffix::v3::kDgData, 0xFFFFFF00u); }, true, 0},
      {"DG data", 4, [&](Image& im, const Layout& at) { im.U64(at.dg[0] + mdffix::v4::kDgData, far); }, true, 0},
      {"DG data just before the end", 4, [&](Image& im, const Layout& at) { im.U64(at.dg[0] + mdffix::v4::kDgData, im.Size() - 8); }, true, 0},
      {"CG next", 4, [&](Image& im, const Layout& at) { im.U64(at.cg[0][0] + mdffix::v4::kCgNext, far); }, false, 0},
      {"CG first CN", 3, [&](Image& im, const Layout& at) { im.U32(at.cg[0][0] + mdffix::v3::kCgFirstCN, 0x7FFFFFFFu); }, false, 0},
      {"CN next", 4, [&](Image& im, const Layout& at) { im.U64(at.cn[0][0][0] + mdffix::v4::kCnNext, far); }, false, 0},
      {"CN conversion", 4, [&](Image& im, const Layout& at) { im.U64(at.cn[0][0][0] + mdffix::v4::kCnConversion, far); }, false, 0},
      // The first DT block holds 30 bytes: 2 records of 11.
      {"DL entry", 4, [&](Image& im, const Layout& at) { im.U64(at.dl[0][1] + mdffix::v4::kDlFirstBlock, far); }, true, 2},
      {"DL next", 4, [&](Image& im, const Layout& at) { im.U64(at.dl[0][0] + mdffix::v4::kDlNext, far); }, true, 2},
      // Texts that cannot be read are no failure: the text stays empty.
      {"CN name", 4, [&](Image& im, const Layout& at) { im.U64(at.cn[0][0][0] + mdffix::v4::kCnName, far); }, true, 10},
      {"CN comment", 3, [&](Image& im, const Layout& at) { im.U32(at.cn[0][0][1] + mdffix::v3::kCnComment, 0xFFFFFFF0u); }, true, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " v" << c.version);
    mdffix::File f = mdffix::SimpleFile(c.version, 10);
    if (c.version == 4) {
      f.dataGroups[0].dtSizes = {30, 50, 30};
      f.dataGroups[0].blocksPerList = 1;
    }
    Image image;
    const Layout at = Build(f, image);
    c.patch(image, at);
    Opened o(image, "outside");
    EXPECT_EQ(o.ok, c.opens);
    if (o.ok) {
      const auto channels = mdffix::AllChannels(o.mdf);
      ASSERT_EQ(channels.size(), 3u);
      EXPECT_EQ(CountedRecords(channels[1]), c.records);
    }
  }
}

TEST(MdfRobustness, CountsAndLengthsThatDoNotFitAreRefused) {
  struct Case {
    const char* name;
    int version;
    std::function<void(Image&, const Layout&)> patch;
    bool opens;
  };
  const Case cases[] = {
      {"CN link count 2^60", 4, [](Image& im, const Layout& at) { im.U64(at.cn[0][0][0] + mdffix::v4::kLinkCount, 1ull << 60); }, false},
      {"CN link count above its length", 4, [](Image& im, const Layout& at) { im.U64(at.cn[0][0][0] + mdffix::v4::kLinkCount, 18); }, false},
      {"CN link count below 8", 4, [](Image& im, const Layout& at) { im.U64(at.cn[0][0][0] + mdffix::v4::kLinkCount, 7); }, false},
      {"CG length 2^63", 4, [](Image& im, const Layout& at) { im.U64(at.cg[0][0] + mdffix::v4::kLength, 1ull << 63); }, false},
      {"DG length below its header", 4, [](Image& im, const Layout& at) { im.U64(at.dg[0] + mdffix::v4::kLength, 23); }, false},
      {"DL link count 2^40", 4, [](Image& im, const Layout& at) { im.U64(at.dl[0][0] + mdffix::v4::kLinkCount, 1ull << 40); }, true},
      {"CN length 3", 3, [](Image& im, const Layout& at) { im.U16(at.cn[0][0][0] + mdffix::v3::kLength, 3); }, false},
      {"CG length beyond the file", 3, [](Image& im, const Layout& at) { im.U16(at.cg[0][0] + mdffix::v3::kLength, 0xFFFF); }, false},
      // A text whose length runs past the end of the file reads as no text.
      {"TX length 2^62", 4, [](Image& im, const Layout& at) { im.U64(im.GetU64(at.cn[0][0][0] + mdffix::v4::kCnName) + mdffix::v4::kLength, 1ull << 62); }, true},
      // A short version 3 block counts the fields it lacks as zero.
      {"CN of 30 bytes", 3, [](Image& im, const Layout& at) { im.U16(at.cn[0][0][2] + mdffix::v3::kLength, 30); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " v" << c.version);
    mdffix::File f = mdffix::SimpleFile(c.version, 10);
    if (c.version == 4) {
      f.dataGroups[0].dtSizes = {30, 80};
      f.dataGroups[0].blocksPerList = 1;
    }
    Image image;
    const Layout at = Build(f, image);
    c.patch(image, at);
    Opened o(image, "counts");
    EXPECT_EQ(o.ok, c.opens);
  }
}

TEST(MdfRobustness, LongChainsNeedNoDeepRecursion) {
  const size_t kChain = 30000;
  // A chain of data groups without channel groups, and one data group whose
  // many channel groups each hold one channel, after one group of many channels.
  mdffix::File f;
  mdffix::ChannelGroup wide;
  wide.recordSize = 1;
  wide.channels.resize(kChain);
  mdffix::DataGroup first;
  first.groups.push_back(wide);
  mdffix::ChannelGroup single;
  single.recordSize = 1;
  single.channels.resize(1);
  mdffix::DataGroup many;
  many.groups.assign(kChain, single);
  f.dataGroups.push_back(first);
  f.dataGroups.push_back(many);
  f.dataGroups.resize(2 + kChain);
  Image image;
  Build(f, image);
  mdffix::TempFile file(image, "long.mf4");

  size_t channels = 0;
  bool ok = false;
  OnSmallStack([&] {
    CMDFFileOp mdf;
    ok = mdf.ReadFile(file.c_str());
    for (CCNBlockOp* c = mdf.GetNextChannel(true); c != nullptr; c = mdf.GetNextChannel(false)) {
      ++channels;
    }
  });  // and the tree is destroyed on the small stack too
  EXPECT_TRUE(ok);
  EXPECT_EQ(channels, 2 * kChain);
}

// ------------------------------------------------- shared and repeated blocks

namespace {

// What opening a file may hold at its peak: a small multiple of the file's
// size (the tree's blocks, the texts and tables copied out of them) and a
// constant (the read window, budget allowances).
constexpr size_t kPeakPerFileByte = 4;
constexpr size_t kPeakBase = size_t{48} << 20;

// A conversion written at its first use; every later channel links to that
// same block. Copies of the writer (one per channel) share the one held here.
mdffix::CcWriter Once(mdffix::CcWriter cc) {
  auto writer = std::make_shared<mdffix::CcWriter>(std::move(cc));
  auto at = std::make_shared<uint64_t>(0);
  return [writer, at](Image& image, int version) {
    if (*at == 0) *at = (*writer)(image, version);
    return *at;
  };
}

// A link to a block already in the image (a text or a conversion).
mdffix::CcRef Existing(uint64_t at) {
  return mdffix::CcRef::Nested([at](Image&, int) { return at; });
}

// One group of count channels, all 16-bit unsigned at byte 0 with the same
// conversion, and one record whose raw value is 7.
mdffix::File ChannelsSharing(int version, size_t count, const mdffix::CcWriter& cc) {
  mdffix::Channel c;
  c.name = "shared";
  c.dataType = 0;
  c.bitCount = 16;
  c.conversion = cc;
  std::vector<mdffix::Channel> channels(count, c);
  return mdffix::SingleGroupFile(version, channels, 2, {7, 0});
}

// Opens the image; the peak of memory the open held is left in peak.
std::unique_ptr<Opened> OpenCounted(const Image& image, const std::string& name, size_t& peak) {
  std::unique_ptr<Opened> o;
  peak = heap::PeakDuring([&] { o = std::make_unique<Opened>(image, name); });
  return o;
}

}  // namespace

// Real files give one enumeration table to many signals. Each channel must
// not get its own copy: 20000 channels that link to one table of the largest
// size open with the table read once, shared by every channel, in memory
// that is a small multiple of the file size.
TEST(MdfRobustness, ManyChannelsSharingOneLargeTableReadItOnce) {
  const size_t kChannels = 20000;
  struct Case {
    const char* name;
    int version;
    StateMap states;                         // of every channel
    std::function<mdffix::CcWriter()> table;
    double unknown;                          // a raw value that is no key, converted
  };
  std::vector<Case> cases;
  {
    // Version 3: the block length is 16 bits, which holds 1637 text entries.
    std::vector<std::pair<double, std::string>> entries;
    for (int i = 0; i < 1637; ++i) entries.emplace_back(i, "value " + std::to_string(i) + " of the table");
    StateMap states(entries.begin(), entries.end());
    cases.push_back({"v3 text table of 1637 entries", 3, states,
                     [entries] { return mdffix::Cc3TextTable(entries); }, 1e6});
  }
  {
    // Version 4: 65534 keys (the reference count is 16 bits, one more is the
    // default) naming 256 shared texts, and a nested linear default.
    const int kKeys = 65534;
    StateMap states;
    for (int i = 0; i < kKeys; ++i) states[i] = "state " + std::to_string(i % 256);
    auto table = [] {
      return [](Image& image, int) {
        std::vector<uint64_t> texts;
        for (int t = 0; t < 256; ++t) texts.push_back(image.Text("state " + std::to_string(t), 4));
        std::vector<double> keys;
        std::vector<mdffix::CcRef> refs;
        for (int i = 0; i < kKeys; ++i) {
          keys.push_back(i);
          refs.push_back(Existing(texts[i % 256]));
        }
        refs.push_back(mdffix::CcRef::Nested(mdffix::Cc4Linear(0.5, 2.0)));
        return mdffix::Cc4(7, keys, refs)(image, 4);
      };
    };
    cases.push_back({"v4 text table of 65534 keys", 4, states, table, 2e6 + 0.5});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image;
    Build(ChannelsSharing(c.version, kChannels, Once(c.table())), image);
    size_t peak = 0;
    const std::unique_ptr<Opened> o = OpenCounted(image, "shared", peak);
    ASSERT_TRUE(o->ok);
    EXPECT_LE(peak, kPeakPerFileByte * image.Size() + kPeakBase)
        << "file of " << image.Size() << " bytes";

    const std::vector<CCNBlockOp*> channels = mdffix::AllChannels(o->mdf);
    ASSERT_EQ(channels.size(), kChannels);
    CCCBlockOp* shared = channels[0]->GetConversion();
    ASSERT_NE(shared, nullptr);
    size_t others = 0;
    for (CCNBlockOp* channel : channels) others += channel->GetConversion() != shared;
    EXPECT_EQ(others, 0u) << "channels with a conversion of their own";

    std::vector<char> record(2);
    ASSERT_TRUE(channels[0]->GetChannelGroup()->ReadRecord(record.data(), 0));
    for (size_t i : {size_t{0}, kChannels / 2, kChannels - 1}) {
      EXPECT_EQ(channels[i]->GetConversion()->GetStates(), c.states) << "channel " << i;
      EXPECT_EQ(channels[i]->getValue(record.data()), 7.0) << "channel " << i;
      double value = 1e6;
      channels[i]->GetConversion()->GetPhyVal(value);
      EXPECT_EQ(value, c.unknown) << "channel " << i;
    }
  }
}

// Files whose blocks would be copied many times over are refused, holding
// no more memory than a file of their size may.
TEST(MdfRobustness, RepeatedCopiesOfOneBlockAreRefusedInBoundedMemory) {
  struct Case {
    const char* name;
    std::function<void(Image&)> build;
  };
  const Case cases[] = {
      // Every channel links to a table of its own, but the tables overlap:
      // each starts 46 bytes after the one before and runs 65535 bytes, so
      // that 2000 tables of 1637 entries stand in 160 KB. Bytes without a
      // pattern give each table distinct keys and texts.
      {"overlapping version 3 tables",
       [](Image& image) {
         const size_t kTables = 2000, kStride = 46;
         mdffix::Channel c;
         c.name = "c";
         const Layout at = Build(mdffix::SingleGroupFile(3, std::vector<mdffix::Channel>(kTables, c), 1), image);
         const uint64_t first = image.Reserve(kTables * kStride + 65535, 1);
         uint32_t noise = 12345;
         for (uint64_t b = first; b < image.Size(); ++b) {
           noise = noise * 1103515245u + 12345u;
           image.U8(b, static_cast<uint8_t>(noise >> 24) | 1);
         }
         for (size_t i = 0; i < kTables; ++i) {
           const uint64_t cc = first + i * kStride;
           image.Chars(cc, "CC", 2);
           image.U16(cc + mdffix::v3::kLength, 65535);
           image.U16(cc + mdffix::v3::kCcFormula, 11);
           image.U16(cc + mdffix::v3::kCcSizeInfo, (65535 - 46) / 40);
           image.U32(at.cn[0][0][i] + mdffix::v3::kCnConversion, static_cast<uint32_t>(cc));
         }
       }},
      // 5000 channels named by one text of 256 KB.
      {"one long name for every channel",
       [](Image& image) {
         mdffix::Channel c;
         c.name = "c";
         const Layout at = Build(mdffix::SingleGroupFile(4, std::vector<mdffix::Channel>(5000, c), 1), image);
         const uint64_t name = image.Text(std::string(256 << 10, 'n'), 4);
         for (uint64_t cn : at.cn[0][0]) image.U64(cn + mdffix::v4::kCnName, name);
       }},
      // One channel whose table refers 8000 times to a nested table that
      // refers 8000 times to one text: a tree of 64 million texts, which
      // every request for the channel's states would walk.
      {"fan-out through a nested table",
       [](Image& image) {
         const size_t kRefs = 8000;
         mdffix::Channel c;
         c.name = "c";
         c.conversion = [](Image& im, int) {
           const mdffix::CcRef text = Existing(im.Text("state", 4));
           std::vector<double> keys(kRefs);
           for (size_t i = 0; i < kRefs; ++i) keys[i] = static_cast<double>(i);
           const mdffix::CcRef inner = Existing(mdffix::Cc4(7, keys, std::vector<mdffix::CcRef>(kRefs, text))(im, 4));
           return mdffix::Cc4(7, keys, std::vector<mdffix::CcRef>(kRefs, inner))(im, 4);
         };
         Build(mdffix::SingleGroupFile(4, {c}, 1), image);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image;
    c.build(image);
    size_t peak = 0;
    const std::unique_ptr<Opened> o = OpenCounted(image, "repeated", peak);
    EXPECT_FALSE(o->ok);
    EXPECT_LE(peak, kPeakPerFileByte * image.Size() + kPeakBase)
        << "file of " << image.Size() << " bytes";
  }
}

// A table shared by many channels is read once, so that many channels with
// a large table of many references are a file like any other; a nested table
// shared by many keys of one table is read once as well.
TEST(MdfRobustness, SharedTablesAreReadOnceWhereverTheyAreNamed) {
  // 1000 channels share one table whose 8000 references name one text.
  const size_t kRefs = 8000, kChannels = 1000;
  const mdffix::CcWriter table = Once([](Image& image, int) {
    const mdffix::CcRef text = Existing(image.Text("state", 4));
    std::vector<double> keys(kRefs);
    for (size_t i = 0; i < kRefs; ++i) keys[i] = static_cast<double>(i);
    return mdffix::Cc4(7, keys, std::vector<mdffix::CcRef>(kRefs, text))(image, 4);
  });
  Image image;
  Build(ChannelsSharing(4, kChannels, table), image);
  Opened o(image, "fanout.mf4");
  ASSERT_TRUE(o.ok);
  const auto channels = mdffix::AllChannels(o.mdf);
  ASSERT_EQ(channels.size(), kChannels);
  EXPECT_EQ(channels.front()->GetConversion(), channels.back()->GetConversion());
  EXPECT_EQ(channels.back()->GetConversion()->GetStates().size(), kRefs);

  // Two channel tables name the same nested table (as keys and as default),
  // and a third channel links to that nested table itself.
  Image nested;
  uint64_t inner = 0;
  mdffix::Channel c;
  c.name = "c";
  c.dataType = 0;
  c.bitCount = 16;
  const mdffix::CcWriter innerTable =
      Once(mdffix::Cc4ValueToText({{100.0, "hundred"}, {200.0, "two hundred"}}, "other"));
  const mdffix::CcWriter outer = [&](Image& im, int version) {
    inner = innerTable(im, version);
    return mdffix::Cc4(7, {1.0, 2.0}, {mdffix::CcRef::Text("one"), Existing(inner), Existing(inner)})(im, 4);
  };
  std::vector<mdffix::Channel> three(3, c);
  three[0].conversion = outer;
  three[1].conversion = outer;
  three[2].conversion = innerTable;
  Build(mdffix::SingleGroupFile(4, three, 2, {0, 0}), nested);
  Opened n(nested, "nested.mf4");
  ASSERT_TRUE(n.ok);
  const auto all = mdffix::AllChannels(n.mdf);
  ASSERT_EQ(all.size(), 3u);
  const StateMap expected = {{1.0, "one"}, {100.0, "hundred"}, {200.0, "two hundred"}, {201.0, "other"}};
  for (CCNBlockOp* channel : {all[0], all[1]}) {
    CCCBlockOp* cc = channel->GetConversion();
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(cc->GetStates(), expected);
    for (const auto& lookup : std::vector<std::pair<double, double>>{{1, 1}, {2, 201}, {100, 100}, {7, 201}}) {
      double value = lookup.first;
      cc->GetPhyVal(value);
      EXPECT_EQ(value, lookup.second) << "raw " << lookup.first;
    }
  }
  EXPECT_NE(all[0]->GetConversion(), all[1]->GetConversion());
  EXPECT_EQ((StateMap{{100.0, "hundred"}, {200.0, "two hundred"}, {201.0, "other"}}),
            all[2]->GetConversion()->GetStates());
}
