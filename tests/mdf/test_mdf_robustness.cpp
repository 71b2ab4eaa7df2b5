// Corrupt and hostile files: truncation, cycles, links outside the file,
// counts and lengths that do not fit, long chains and fan-out. The reader
// must answer false (or open without the broken part) and never crash, hang,
// exhaust memory or deliver wrong values.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "MdfFixture.h"
#include "mdf/CGBlockOp.h"
#include "mdf/CNBlockOp.h"
#include "mdf/DGBlockOp.h"
#include "mdf/HDBlockOp.h"
#include "mdf/IDBlockOp.h"

using mdffix::Build;
using mdffix::Image;
using mdffix::Layout;
using mdffix::Opened;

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

// Every prefix of a valid file either fails to open, or opens and reads only
// records that it holds, with their right values.
TEST(MdfRobustness, EveryPrefixFailsCleanlyOrReadsOnlyTrueRecords) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    const uint64_t records = 10;
    Image full(v.littleEndian);
    const Layout at = Build(VariantFile(v, records), full);
    // The tree lies before the data, except the DL lists, which follow their DT blocks.
    const uint64_t treeEnd = v.dtSizes.empty() ? at.data[0] + (v.version == 4 ? 24 : 0)
                                               : at.dl[0].back() + 24;
    for (size_t length = 0; length <= full.Size(); ++length) {
      Image prefix(v.littleEndian);
      prefix.Bytes().assign(full.Bytes().begin(), full.Bytes().begin() + length);
      Opened o(prefix, "prefix");
      if (length < treeEnd && v.dtSizes.empty()) {
        ASSERT_FALSE(o.ok) << "prefix " << length;
      }
      if (length == full.Size()) {
        ASSERT_TRUE(o.ok);
      }
      if (!o.ok) continue;
      const auto channels = mdffix::AllChannels(o.mdf);
      ASSERT_EQ(channels.size(), 3u) << "prefix " << length;
      CCGBlockOp* group = channels[0]->GetChannelGroup();
      std::vector<char> record(group->GetDataRecordSize());
      uint64_t read = 0;
      for (uint64_t i = 0; i < group->GetRecordCount(); ++i) {
        if (!group->ReadRecord(record.data(), i)) continue;
        ++read;
        ASSERT_EQ(channels[1]->GetInteger(record.data() + 8), static_cast<int64_t>(i))
            << "prefix " << length << " record " << i;
      }
      if (length == full.Size()) {
        EXPECT_EQ(read, records);
      }
    }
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

TEST(MdfRobustness, LinksOutsideTheFileAreRefused) {
  struct Case {
    const char* name;
    int version;
    std::function<void(Image&, const Layout&)> patch;
    bool opens;
  };
  const uint64_t far = 1ull << 40;
  const Case cases[] = {
      {"HD first DG", 4, [&](Image& im, const Layout& at) { im.U64(at.hd + mdffix::v4::kHdFirstDG, far); }, false},
      {"DG next", 3, [&](Image& im, const Layout& at) { im.U32(at.dg[0] + mdffix::v3::kDgNext, 0xFFFFFF00u); }, false},
      {"DG next", 4, [&](Image& im, const Layout& at) { im.U64(at.dg[0] + mdffix::v4::kDgNext, far); }, false},
      {"DG first CG", 4, [&](Image& im, const Layout& at) { im.U64(at.dg[0] + mdffix::v4::kDgFirstCG, far); }, false},
      {"DG data", 3, [&](Image& im, const Layout& at) { im.U32(at.dg[0] + mdffix::v3::kDgData, 0xFFFFFF00u); }, false},
      {"DG data", 4, [&](Image& im, const Layout& at) { im.U64(at.dg[0] + mdffix::v4::kDgData, far); }, false},
      {"DG data just before the end", 4, [&](Image& im, const Layout& at) { im.U64(at.dg[0] + mdffix::v4::kDgData, im.Size() - 8); }, false},
      {"CG next", 4, [&](Image& im, const Layout& at) { im.U64(at.cg[0][0] + mdffix::v4::kCgNext, far); }, false},
      {"CG first CN", 3, [&](Image& im, const Layout& at) { im.U32(at.cg[0][0] + mdffix::v3::kCgFirstCN, 0x7FFFFFFFu); }, false},
      {"CN next", 4, [&](Image& im, const Layout& at) { im.U64(at.cn[0][0][0] + mdffix::v4::kCnNext, far); }, false},
      {"CN conversion", 4, [&](Image& im, const Layout& at) { im.U64(at.cn[0][0][0] + mdffix::v4::kCnConversion, far); }, false},
      {"DL entry", 4, [&](Image& im, const Layout& at) { im.U64(at.dl[0][1] + mdffix::v4::kDlFirstBlock, far); }, false},
      {"DL next", 4, [&](Image& im, const Layout& at) { im.U64(at.dl[0][0] + mdffix::v4::kDlNext, far); }, false},
      // Texts that cannot be read are no failure: the text stays empty.
      {"CN name", 4, [&](Image& im, const Layout& at) { im.U64(at.cn[0][0][0] + mdffix::v4::kCnName, far); }, true},
      {"CN comment", 3, [&](Image& im, const Layout& at) { im.U32(at.cn[0][0][1] + mdffix::v3::kCnComment, 0xFFFFFFF0u); }, true},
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
      EXPECT_EQ(mdffix::AllChannels(o.mdf).size(), 3u);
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

// Conversion tables may share texts and nested tables; a file that makes a
// small table fan out to very many reads fails instead of taking unbounded time.
TEST(MdfRobustness, FanOutOfSharedBlocksEndsTheRead) {
  // Many channels share one value-to-text table whose references all point to
  // the same text: every channel reads every reference again.
  const size_t kRefs = 8000, kChannels = 1000;
  mdffix::File f;
  mdffix::ChannelGroup cg;
  cg.recordSize = 1;
  mdffix::Channel c;
  c.name = "c";
  cg.channels.assign(kChannels, c);
  mdffix::DataGroup dg;
  dg.groups.push_back(cg);
  f.dataGroups.push_back(dg);
  Image image;
  const Layout at = Build(f, image);
  const uint64_t text = image.Text("state", 4);
  const uint64_t n = 4 + kRefs;
  const uint64_t shared = image.BlockV4("CC", n, 24 + 8 * kRefs);
  for (size_t i = 0; i < kRefs; ++i) {
    image.U64(shared + mdffix::v4::kCcRefs + 8 * i, text);
    image.F64(shared + mdffix::v4::CcValues(n) + 8 * i, static_cast<double>(i));
  }
  image.U8(shared + mdffix::v4::CcType(n), 7);
  image.U16(shared + mdffix::v4::CcRefCount(n), static_cast<uint16_t>(kRefs));
  image.U16(shared + mdffix::v4::CcValCount(n), static_cast<uint16_t>(kRefs));
  for (uint64_t cn : at.cn[0][0]) image.U64(cn + mdffix::v4::kCnConversion, shared);
  Opened o(image, "fanout.mf4");
  EXPECT_FALSE(o.ok);

  // The same table shared by a few channels is a file like any other.
  for (size_t i = 10; i < kChannels; ++i) image.U64(at.cn[0][0][i] + mdffix::v4::kCnConversion, 0);
  Opened few(image, "few.mf4");
  EXPECT_TRUE(few.ok);
}
