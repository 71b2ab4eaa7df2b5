// Reading CC blocks of MDF version 3 (both byte orders) and version 4 from
// byte images, including nested conversion tables and damaged blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "MdfFixture.h"
#include "TestData.h"
#include "mdf/CCBlockOp.h"
#include "mdf/ConversionType.h"
#include "mdf/Exponential.h"
#include "mdf/Linear.h"
#include "mdf/Logarithmic.h"
#include "mdf/One2One.h"
#include "mdf/Polynomial.h"
#include "mdf/Rational.h"
#include "mdf/Value2Tabular.h"
#include "mdf/Value2Value.h"
#include "mdf/ValueRange2Tabular.h"
#include "mdf/ValueRange2ValTab.h"

namespace {

using mdffix::Cc3;
using mdffix::Cc4;
using mdffix::CcRef;
using mdffix::CcWriter;
using mdffix::Image;
namespace v3 = mdffix::v3;
namespace v4 = mdffix::v4;

// An image whose first 64 bytes stand where the ID block would be, so that
// no block lies at offset 0 (which means "no link").
Image Padded(bool littleEndian = true) {
  Image image(littleEndian);
  image.Reserve(64);
  return image;
}

// Write a conversion of the given version into the image; return its offset.
uint64_t Put3(Image& image, const CcWriter& cc) { return cc(image, 3); }
uint64_t Put4(Image& image, const CcWriter& cc) { return cc(image, 4); }

// A reference to a block already in the image, for shared and cyclic links.
CcRef Existing(uint64_t at) {
  return CcRef::Nested([at](Image&, int) { return at; });
}

// Grows the image by bytes that no block claims, so that a read running past
// a block's end still finds data in the file.
void Trailer(Image& image) { image.Reserve(512); }

// The link count of a version 4 CC block at offset at.
uint64_t Links(const Image& image, uint64_t at) { return image.GetU64(at + v4::kLinkCount); }

// A CC block read from an image (written to a temporary file) or from a
// sample file.
struct ReadCc {
  ReadCc(const Image& image, uint64_t offset, bool littleEndian = true) {
    file = std::tmpfile();
    if (file == nullptr) return;
    std::fwrite(image.Bytes().data(), 1, image.Bytes().size(), file);
    std::fflush(file);
    Read(offset, littleEndian);
  }
  ReadCc(const std::string& path, uint64_t offset, bool littleEndian) {
    file = std::fopen(path.c_str(), "rb");
    if (file != nullptr) Read(offset, littleEndian);
  }
  void Read(uint64_t offset, bool littleEndian) {
    cc = std::make_unique<CCCBlockOp>(file, nullptr);
    ok = cc->ReadData(offset, littleEndian);
  }
  ~ReadCc() {
    cc.reset();
    if (file != nullptr) std::fclose(file);
  }
  ReadCc(const ReadCc&) = delete;
  ReadCc& operator=(const ReadCc&) = delete;

  // The converted value of raw, with GetPhyVal's answer.
  double Phy(double raw, bool* answered = nullptr) {
    const bool r = cc->GetPhyVal(raw);
    if (answered != nullptr) *answered = r;
    return raw;
  }

  FILE* file = nullptr;
  std::unique_ptr<CCCBlockOp> cc;
  bool ok = false;
};

template <typename T>
bool Is(const CCCBlockOp& cc) {
  return dynamic_cast<const T*>(cc.GetConversion()) != nullptr;
}

const char* Order(bool le) { return le ? "little-endian" : "big-endian"; }

// ---------------------------------------------------------------- version 3

TEST(CcBlockV3, ParametricFormulasReadTheParametersTheBlockHolds) {
  struct Case {
    const char* name;
    uint16_t formula;
    std::vector<double> params;
    int size;  // -1: 46 + 8 per parameter
    double raw, expected;
  };
  const std::vector<Case> cases = {
      {"linear", 0, {5.0, 2.0}, -1, 3.0, 11.0},
      {"linear in a 70-byte block", 0, {5.0, 2.0, 99.0}, 70, 3.0, 11.0},
      // Too short for any parameter: both stay 0.
      {"linear without room for parameters", 0, {}, 46, 3.0, 0.0},
      {"linear with a size below the fixed part", 0, {}, 40, 3.0, 0.0},
      // A 62-byte polynomial holds P1 and P2 only: (P2 - 0) / (0 - P1).
      {"polynomial of 62 bytes", 6, {4.0, 2.0}, 62, 10.0, -0.5},
      {"polynomial", 6, {1.0, 2.0, 3.0, 4.0, 5.0, 6.0}, -1, 20.0, -34.0 / 26.0},
      {"rational", 9, {1.0, 2.0, 3.0, 4.0, 5.0, 6.0}, -1, 2.0, 11.0 / 32.0},
      {"exponential", 7, {2.0, 0.5, 1.0, 0.0, 9.0, 3.0, 1.0}, -1, 3.0, 2.0 * std::log(2.5)},
      {"logarithmic", 8, {1.0, 2.0, 0.0, 0.0, 0.0, 1.0, 0.0}, -1, 0.0, 0.5},
      // Of a 94-byte exponential block P7 is not read: ((x - 0)*P6 - P3)/P1
      {"exponential of 94 bytes", 7, {1.0, 1.0, 0.0, 0.0, 0.0, 1.0}, 94, std::exp(3.0), 3.0},
  };
  for (bool le : {true, false}) {
    for (const auto& c : cases) {
      Image image = Padded(le);
      const uint64_t at = Put3(image, Cc3(c.formula, c.params, "km/h", 0, c.size));
      ReadCc r(image, at, le);
      ASSERT_TRUE(r.ok) << c.name << ", " << Order(le);
      EXPECT_EQ(c.formula, r.cc->GetTypeCode()) << c.name;
      EXPECT_STREQ("km/h", r.cc->GetUnit()) << c.name;
      bool answered = false;
      EXPECT_NEAR(c.expected, r.Phy(c.raw, &answered), 1e-12) << c.name << ", " << Order(le);
      EXPECT_TRUE(answered) << c.name;
      const bool rightClass =
          (c.formula == 0 && Is<CLinear>(*r.cc)) || (c.formula == 6 && Is<CPolynomial>(*r.cc)) ||
          (c.formula == 7 && Is<CExponential>(*r.cc)) || (c.formula == 8 && Is<CLogarithmic>(*r.cc)) ||
          (c.formula == 9 && Is<CRational>(*r.cc));
      EXPECT_TRUE(rightClass) << c.name;
    }
  }
}

TEST(CcBlockV3, LinearFormulaAndTheConversionsWithoutParameters) {
  for (bool le : {true, false}) {
    Image image = Padded(le);
    const uint64_t linear = Put3(image, mdffix::Cc3Linear(5.0, 2.0));
    const uint64_t identity = Put3(image, Cc3(65535, {}, "V"));
    const uint64_t formula = Put3(image, mdffix::Cc3Formula("X1*2"));
    const uint64_t unknown = Put3(image, Cc3(132, {1.0, 2.0}));
    const uint64_t unknown133 = Put3(image, Cc3(133, {}));

    ReadCc lin(image, linear, le);
    ASSERT_TRUE(lin.ok) << Order(le);
    double factor = 0.0, offset = 0.0;
    EXPECT_TRUE(lin.cc->GetLinearFormula(factor, offset));
    EXPECT_EQ(2.0, factor);
    EXPECT_EQ(5.0, offset);

    ReadCc one(image, identity, le);
    ASSERT_TRUE(one.ok) << Order(le);
    EXPECT_TRUE(Is<COne2One>(*one.cc));
    EXPECT_STREQ("V", one.cc->GetUnit());
    bool answered = false;
    EXPECT_EQ(7.0, one.Phy(7.0, &answered));
    EXPECT_TRUE(answered);
    EXPECT_FALSE(one.cc->GetLinearFormula(factor, offset));

    ReadCc text(image, formula, le);
    ASSERT_TRUE(text.ok) << Order(le);
    EXPECT_TRUE(Is<CTextFormula>(*text.cc));
    EXPECT_EQ(10u, text.cc->GetTypeCode());
    EXPECT_EQ(7.0, text.Phy(7.0, &answered));
    EXPECT_FALSE(answered);

    for (uint64_t at : {unknown, unknown133}) {
      ReadCc none(image, at, le);
      ASSERT_TRUE(none.ok) << Order(le);
      EXPECT_EQ(nullptr, none.cc->GetConversion());
      EXPECT_EQ(7.0, none.Phy(7.0, &answered));
      EXPECT_FALSE(answered);
      EXPECT_TRUE(none.cc->GetStates().empty());
      EXPECT_FALSE(none.cc->GetLinearFormula(factor, offset));
    }
  }
}

TEST(CcBlockV3, UnitIsCutAtItsFirstZeroOrAtTwentyCharacters) {
  Image image = Padded();
  const uint64_t full = Put3(image, Cc3(65535, {}, "abcdefghijklmnopqrstuvwxyz"));
  const uint64_t empty = Put3(image, Cc3(65535, {}, ""));
  ReadCc a(image, full);
  ReadCc b(image, empty);
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_STREQ("abcdefghijklmnopqrst", a.cc->GetUnit());
  EXPECT_STREQ("", b.cc->GetUnit());
}

TEST(CcBlockV3, ValueTablesInterpolateOrTakeTheNextLowerKey) {
  for (bool le : {true, false}) {
    Image image = Padded(le);
    const std::vector<double> pairs = {10.0, 100.0, 0.0, 0.0, 20.0, 120.0};
    const uint64_t interpolated = Put3(image, Cc3(1, pairs));
    const uint64_t nextLower = Put3(image, Cc3(2, pairs));
    ReadCc a(image, interpolated, le);
    ReadCc b(image, nextLower, le);
    ASSERT_TRUE(a.ok && b.ok) << Order(le);
    EXPECT_TRUE(Is<CValue2Value>(*a.cc));
    EXPECT_EQ(1u, a.cc->GetTypeCode());
    EXPECT_EQ(2u, b.cc->GetTypeCode());
    EXPECT_DOUBLE_EQ(25.0, a.Phy(2.5));
    EXPECT_DOUBLE_EQ(110.0, a.Phy(15.0));
    EXPECT_DOUBLE_EQ(0.0, b.Phy(2.5));
    EXPECT_DOUBLE_EQ(100.0, b.Phy(15.0));
    EXPECT_DOUBLE_EQ(120.0, b.Phy(99.0));
  }
}

TEST(CcBlockV3, ValueToTextTableListsItsTexts) {
  for (bool le : {true, false}) {
    Image image = Padded(le);
    const uint64_t at = Put3(image, mdffix::Cc3TextTable({{0.0, "Off"},
                                                          {1.0, "On"},
                                                          {3.0, "thirty-two characters, no zero!!"}}));
    ReadCc r(image, at, le);
    ASSERT_TRUE(r.ok) << Order(le);
    EXPECT_TRUE(Is<CValue2Tabular>(*r.cc));
    EXPECT_EQ(11u, r.cc->GetTypeCode());
    const StateMap expected = {{0.0, "Off"}, {1.0, "On"}, {3.0, "thirty-two characters, no zero!!"}};
    EXPECT_EQ(expected, r.cc->GetStates());
    EXPECT_EQ(1.0, r.Phy(1.0));
    EXPECT_EQ(2.0, r.Phy(2.0));  // no default text: the raw value stands
  }
}

TEST(CcBlockV3, RangeTableIsFilledFromItsLastEntryDown) {
  for (bool le : {true, false}) {
    Image image = Padded(le);
    // entry 0: the default; entries 1 and 2 overlap on [5, 10]; entry 3 has
    // no text (link 0) and is left out; entry 4 lies apart.
    const uint64_t at = Put3(image, mdffix::Cc3TextRange({{0.0, 0.0, "default"},
                                                          {0.0, 10.0, "low"},
                                                          {5.0, 20.0, "high"},
                                                          {30.0, 40.0, ""},
                                                          {50.0, 60.0, "top"}}));
    ReadCc r(image, at, le);
    ASSERT_TRUE(r.ok) << Order(le);
    EXPECT_TRUE(Is<CValueRange2Tabular>(*r.cc));
    EXPECT_EQ(12u, r.cc->GetTypeCode());
    const StateMap expected = {{0.0, "top"}, {1.0, "high"}, {2.0, "low"}, {3.0, "default"}};
    EXPECT_EQ(expected, r.cc->GetStates());
    const std::vector<std::pair<double, double>> lookups = {
        {55.0, 0.0}, {7.0, 1.0}, {15.0, 1.0}, {2.0, 2.0}, {35.0, 3.0}, {-1.0, 3.0},
    };
    for (const auto& l : lookups) EXPECT_EQ(l.second, r.Phy(l.first)) << l.first << ", " << Order(le);
    const auto* table = dynamic_cast<const CValueRange2Tabular*>(r.cc->GetConversion());
    ASSERT_NE(nullptr, table);
    EXPECT_EQ(std::make_pair(0.0, 10.0), table->GetRange(2));
  }
}

TEST(CcBlockV3, TablesLargerThanTheirBlockAreRefused) {
  struct Case {
    const char* name;
    CcWriter cc;
    uint16_t entries;  // written over the block's size information
  };
  const std::vector<Case> cases = {
      {"value table", Cc3(1, {0.0, 1.0, 2.0, 3.0}), 3},
      {"text table", mdffix::Cc3TextTable({{0.0, "a"}}), 2},
      {"range table", mdffix::Cc3TextRange({{0.0, 1.0, "a"}}), 2},
      {"entries past a short block", Cc3(1, {0.0, 1.0}), 65535},
  };
  for (const auto& c : cases) {
    Image image = Padded();
    const uint64_t at = Put3(image, c.cc);
    image.U16(at + v3::kCcSizeInfo, c.entries);
    Trailer(image);  // only the block's own size refuses the entries
    ReadCc r(image, at);
    EXPECT_FALSE(r.ok) << c.name;
  }
}

// Tables one entry too large for the 16-bit block size, whose stated size
// has wrapped: read by their entry count. The fixture writes the wrapped size
// as such writers do.
TEST(CcBlockV3, TablesWhoseSizeWrappedAreReadByTheirEntryCount) {
  const size_t kPairs = 4094, kTexts = 1638, kRanges = 3275;
  std::vector<double> pairs;
  for (size_t i = 0; i < kPairs; ++i) {
    pairs.push_back(static_cast<double>(i));
    pairs.push_back(2.0 * static_cast<double>(i));
  }
  std::vector<std::pair<double, std::string>> texts;
  for (size_t i = 0; i < kTexts; ++i) texts.emplace_back(static_cast<double>(i), "t" + std::to_string(i));
  std::vector<mdffix::RangeText> ranges = {{0.0, 0.0, "default"}};
  for (size_t i = 1; i < kRanges; ++i) {
    ranges.push_back({10.0 * static_cast<double>(i), 10.0 * static_cast<double>(i) + 5.0, "r" + std::to_string(i)});
  }
  struct Case {
    const char* name;
    CcWriter cc;
    double raw, value;  // the last entry converts
    size_t states;
  };
  const Case cases[] = {
      {"value table", Cc3(2, pairs), static_cast<double>(kPairs - 1), 2.0 * static_cast<double>(kPairs - 1), 0},
      {"text table", mdffix::Cc3TextTable(texts), static_cast<double>(kTexts - 1), static_cast<double>(kTexts - 1),
       kTexts},
      // Filled from the last entry down: the last range gets code 0.
      {"range table", mdffix::Cc3TextRange(ranges), 10.0 * (kRanges - 1) + 5.0, 0.0, kRanges},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image = Padded();
    const uint64_t at = Put3(image, c.cc);
    ASSERT_LT(image.GetU16(at + v3::kLength), 46u + 16u) << "the size must have wrapped";
    {
      ReadCc r(image, at);
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(c.value, r.Phy(c.raw));
      EXPECT_EQ(c.states, r.cc->GetStates().size());
    }
    // As far as the file holds it: one byte short of the last entry is refused.
    image.Bytes().resize(image.Size() - 1);
    ReadCc cut(image, at);
    EXPECT_FALSE(cut.ok);
  }
}

TEST(CcBlockV3, EveryTruncationOfABlockFails) {
  const std::vector<std::pair<const char*, CcWriter>> blocks = {
      {"linear", mdffix::Cc3Linear(1.0, 2.0)},
      {"value table", Cc3(2, {0.0, 1.0, 2.0, 3.0})},
      {"text formula", mdffix::Cc3Formula("X1")},
      {"text table", mdffix::Cc3TextTable({{0.0, "a"}})},
      {"range table", mdffix::Cc3TextRange({{0.0, 1.0, "t"}, {2.0, 3.0, "u"}})},
  };
  for (const auto& b : blocks) {
    Image image = Padded();
    const uint64_t at = Put3(image, b.second);
    const uint64_t end = image.Size();
    {
      ReadCc whole(image, at);
      ASSERT_TRUE(whole.ok) << b.first;
    }
    for (uint64_t size = at; size < end; ++size) {
      Image cut = image;
      cut.Bytes().resize(size);
      ReadCc r(cut, at);
      EXPECT_FALSE(r.ok) << b.first << " cut at " << size - at;
    }
  }
}

TEST(CcBlockV3, AnotherBlockKindOrAnOffsetOutsideTheFileIsRefused) {
  Image image = Padded();
  const uint64_t tx = image.Text("not a conversion", 3);
  ReadCc r(image, tx);
  EXPECT_FALSE(r.ok);
  ReadCc outside(image, image.Size() + 100);
  EXPECT_FALSE(outside.ok);
}

// ---------------------------------------------------------------- version 4

TEST(CcBlockV4, ParametricAndIdentityTypes) {
  struct Case {
    const char* name;
    uint8_t type;
    std::vector<double> values;
    bool ok;
    uint32_t code;
    double raw, expected;
  };
  const std::vector<Case> cases = {
      {"identity", 0, {}, true, 65535, 3.0, 3.0},
      {"linear", 1, {5.0, 2.0}, true, 0, 3.0, 11.0},
      {"linear with one value", 1, {5.0}, false, 0, 0, 0},
      {"rational", 2, {1.0, 2.0, 3.0, 4.0, 5.0, 6.0}, true, 9, 2.0, 11.0 / 32.0},
      {"rational with five values", 2, {1.0, 2.0, 3.0, 4.0, 5.0}, false, 0, 0, 0},
      {"type 9", 9, {1.0}, true, 65535, 3.0, 3.0},
      {"type 10", 10, {}, true, 65535, 3.0, 3.0},
  };
  for (const auto& c : cases) {
    Image image = Padded();
    const uint64_t at = Put4(image, Cc4(c.type, c.values, {}, "rpm"));
    ReadCc r(image, at);
    ASSERT_EQ(c.ok, r.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(c.code, r.cc->GetTypeCode()) << c.name;
    EXPECT_STREQ("rpm", r.cc->GetUnit()) << c.name;
    EXPECT_DOUBLE_EQ(c.expected, r.Phy(c.raw)) << c.name;
  }
}

TEST(CcBlockV4, UnitFromAnMdBlockAndAnUnreadableUnit) {
  Image image = Padded();
  const uint64_t md = Put4(image, Cc4(1, {0.0, 1.0}, {}, "m/s", -1, true));
  const uint64_t bad = Put4(image, Cc4(1, {0.0, 1.0}, {}, "m/s"));
  image.U64(bad + v4::kCcUnit, 8);  // inside the pad: no block there
  ReadCc a(image, md);
  ReadCc b(image, bad);
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_STREQ("m/s", a.cc->GetUnit());
  EXPECT_STREQ("", b.cc->GetUnit());
}

TEST(CcBlockV4, TextFormulaNeedsAReference) {
  Image image = Padded();
  const uint64_t withText = Put4(image, Cc4(3, {}, {CcRef::Text("X*2")}));
  const uint64_t unreadable = Put4(image, Cc4(3, {}, {CcRef::None()}));
  image.U64(unreadable + v4::kCcRefs, 8);
  const uint64_t noRefs = Put4(image, Cc4(3, {}));
  const uint64_t countZero = Put4(image, Cc4(3, {}, {CcRef::Text("X")}, "", 0));

  ReadCc a(image, withText);
  ASSERT_TRUE(a.ok);
  EXPECT_TRUE(Is<CTextFormula>(*a.cc));
  EXPECT_EQ(10u, a.cc->GetTypeCode());
  bool answered = true;
  EXPECT_EQ(4.0, a.Phy(4.0, &answered));
  EXPECT_FALSE(answered);

  ReadCc b(image, unreadable);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(nullptr, b.cc->GetConversion());

  ReadCc c(image, noRefs);
  EXPECT_FALSE(c.ok);
  ReadCc d(image, countZero);
  EXPECT_FALSE(d.ok);
}

TEST(CcBlockV4, ValueTablesPairTheirValues) {
  Image image = Padded();
  const uint64_t interp = Put4(image, Cc4(4, {0.0, 0.0, 10.0, 100.0}));
  const uint64_t nearest = Put4(image, Cc4(5, {0.0, 0.0, 10.0, 100.0}));
  // An odd value count: the unpaired last value is no key.
  const uint64_t odd = Put4(image, Cc4(4, {0.0, 0.0, 10.0, 100.0, 20.0}));
  ReadCc a(image, interp);
  ReadCc b(image, nearest);
  ReadCc c(image, odd);
  ASSERT_TRUE(a.ok && b.ok && c.ok);
  EXPECT_EQ(1u, a.cc->GetTypeCode());
  EXPECT_EQ(1000u, b.cc->GetTypeCode());
  EXPECT_DOUBLE_EQ(25.0, a.Phy(2.5));
  EXPECT_DOUBLE_EQ(100.0, b.Phy(7.0));
  EXPECT_DOUBLE_EQ(0.0, b.Phy(5.0));
  EXPECT_DOUBLE_EQ(100.0, c.Phy(15.0));
}

TEST(CcBlockV4, RangeToValueTakesTriplesAndADefault) {
  Image image = Padded();
  const uint64_t seven = Put4(image, Cc4(6, {0.0, 10.0, 1.0, 5.0, 20.0, 2.0, 9.0}));
  const uint64_t empty = Put4(image, Cc4(6, {}));
  ReadCc a(image, seven);
  ReadCc b(image, empty);
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_EQ(1001u, a.cc->GetTypeCode());
  EXPECT_TRUE(Is<CValueRange2ValTab>(*a.cc));
  const std::vector<std::pair<double, double>> lookups = {{7.0, 1.0}, {10.0, 1.0}, {15.0, 2.0}, {25.0, 9.0}};
  for (const auto& l : lookups) EXPECT_EQ(l.second, a.Phy(l.first)) << l.first;
  // No values at all: no ranges and no default, the raw value stands.
  EXPECT_EQ(25.0, b.Phy(25.0));
}

TEST(CcBlockV4, ValueToTextWithTextsNestedConversionAndDefault) {
  Image image = Padded();
  const uint64_t at = Put4(image, Cc4(7, {0.0, 1.0, 2.0},
                                      {CcRef::Text("Off"), CcRef::Nested(mdffix::Cc4Linear(1000.0, 10.0)),
                                       CcRef::Md("<CCref><TX>Error</TX></CCref>"), CcRef::Text("other")}));
  ReadCc r(image, at);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(1002u, r.cc->GetTypeCode());
  EXPECT_EQ(0.0, r.Phy(0.0));
  EXPECT_EQ(1010.0, r.Phy(1.0));  // converted by the nested block
  EXPECT_EQ(2.0, r.Phy(2.0));
  EXPECT_EQ(3.0, r.Phy(5.0));  // default code: one above the largest key
  const StateMap expected = {{0.0, "Off"}, {2.0, "Error"}, {3.0, "other"}};
  EXPECT_EQ(expected, r.cc->GetStates());
}

TEST(CcBlockV4, NestedValueToTextStatesJoinTheOuterStates) {
  Image image = Padded();
  // Inner table: 1 -> "B" (a code the outer table also lists), 7 -> "C".
  const uint64_t inner = Put4(image, Cc4(7, {1.0, 7.0}, {CcRef::Text("B"), CcRef::Text("C")}));
  // Outer table: 1 -> "A", 5 -> the inner table; the default is the inner table too.
  const uint64_t outer =
      Put4(image, Cc4(7, {1.0, 5.0}, {CcRef::Text("A"), Existing(inner), Existing(inner)}));
  ReadCc r(image, outer);
  ASSERT_TRUE(r.ok);
  const StateMap expected = {{1.0, "A"}, {7.0, "C"}};
  EXPECT_EQ(expected, r.cc->GetStates());
  EXPECT_EQ(5.0, r.Phy(5.0));  // the inner table leaves an unknown key as it is
  EXPECT_EQ(7.0, r.Phy(7.0));
}

TEST(CcBlockV4, RangeToTextSkipsZeroReferencesAndTakesTheDefault) {
  Image image = Padded();
  const uint64_t at = Put4(image, Cc4(8, {0.0, 9.0, 10.0, 19.0},
                                      {CcRef::None(), CcRef::Text("second"), CcRef::Text("default")}));
  ReadCc r(image, at);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(12u, r.cc->GetTypeCode());
  const StateMap expected = {{0.0, "second"}, {1.0, "default"}};
  EXPECT_EQ(expected, r.cc->GetStates());
  EXPECT_EQ(0.0, r.Phy(12.0));
  EXPECT_EQ(1.0, r.Phy(5.0));  // the first range was never added
}

TEST(CcBlockV4, RangeToTextWithNestedBlocksAndUnreadableReferences) {
  Image image = Padded();
  const uint64_t otherKind = image.Text("a block of another kind", 4, "XX");
  const uint64_t linear = Put4(image, mdffix::Cc4Linear(0.0, 2.0));
  // [0,9] "low"; [10,19] unreadable (skipped); [20,29] nested linear;
  // the default is a nested linear as well.
  const uint64_t at = Put4(image, Cc4(8, {0.0, 9.0, 10.0, 19.0, 20.0, 29.0},
                                      {CcRef::Text("low"), Existing(otherKind), Existing(linear),
                                       Existing(linear)}));
  ReadCc r(image, at);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(0.0, r.Phy(3.0));
  EXPECT_EQ(50.0, r.Phy(25.0));  // nested: 2x
  EXPECT_EQ(30.0, r.Phy(15.0));  // in no range that was added: the default block
  EXPECT_EQ((StateMap{{0.0, "low"}}), r.cc->GetStates());
}

TEST(CcBlockV4, DefaultStateCodeSaturatesForHugeNestedCodes) {
  Image image = Padded();
  const uint64_t at = Put4(
      image, Cc4(8, {0.0, 1.0},
                 {CcRef::Nested(Cc4(7, {3e12}, {CcRef::Text("big")})), CcRef::Text("default")}));
  ReadCc r(image, at);
  ASSERT_TRUE(r.ok);
  const StateMap states = r.cc->GetStates();
  ASSERT_EQ(2u, states.size());
  EXPECT_EQ("big", states.at(3e12));
  EXPECT_EQ("default", states.at(std::numeric_limits<int32_t>::max()));
}

TEST(CcBlockV4, MalformedCountsAreRefused) {
  struct Case {
    const char* name;
    CcWriter cc;
    std::function<void(Image&, uint64_t)> damage;
  };
  const std::vector<Case> cases = {
      {"reference count above the references", Cc4(7, {0.0}, {CcRef::Text("t")}, "", 2),
       [](Image&, uint64_t) {}},
      {"value count past the block (the file holds them)", Cc4(4, {0.0, 1.0}),
       [](Image& image, uint64_t at) { image.U16(at + v4::CcValCount(Links(image, at)), 10); }},
      {"fewer than the four fixed links", Cc4(0, {}),
       [](Image& image, uint64_t at) { image.U64(at + v4::kLinkCount, 2); }},
  };
  for (const auto& c : cases) {
    Image image = Padded();
    const uint64_t at = Put4(image, c.cc);
    c.damage(image, at);
    Trailer(image);
    ReadCc r(image, at);
    EXPECT_FALSE(r.ok) << c.name;
  }
}

TEST(CcBlockV4, EveryTruncationOfABlockFails) {
  Image image = Padded();
  const uint64_t at = Put4(image, Cc4(7, {0.0, 1.0}, {CcRef::Text("t"), CcRef::Text("u")}));
  const uint64_t end = image.Size();
  for (uint64_t size = at; size < end; ++size) {
    Image cut = image;
    cut.Bytes().resize(size);
    ReadCc r(cut, at);
    EXPECT_FALSE(r.ok) << "cut at " << size - at;
  }
}

TEST(CcBlockV4, CyclesOfNestedTablesFailTheRead) {
  // A refers to itself.
  {
    Image image = Padded();
    const uint64_t a = Put4(image, Cc4(7, {1.0}, {CcRef::None()}));
    image.U64(a + v4::kCcRefs, a);
    ReadCc r(image, a);
    EXPECT_FALSE(r.ok) << "self reference";
  }
  // A -> B -> C -> A, through both table kinds.
  {
    Image image = Padded();
    const uint64_t a = Put4(image, Cc4(7, {1.0}, {CcRef::None()}));
    const uint64_t b = Put4(image, Cc4(8, {0.0, 1.0}, {CcRef::None()}));
    const uint64_t c = Put4(image, Cc4(7, {2.0}, {CcRef::None(), CcRef::None()}));
    image.U64(a + v4::kCcRefs, b);
    image.U64(b + v4::kCcRefs, c);
    image.U64(c + v4::kCcRefs + 8, a);  // its default closes the cycle
    ReadCc r(image, a);
    EXPECT_FALSE(r.ok) << "three-block cycle";
  }
}

TEST(CcBlockV4, NestingDepthIsBounded) {
  for (unsigned depth : {3u, CCCBlockOp::kMaxNesting, CCCBlockOp::kMaxNesting + 1, 200u}) {
    Image image = Padded();
    uint64_t inner = Put4(image, mdffix::Cc4Linear(1.0, 1.0));  // x + 1
    for (unsigned i = 1; i < depth; ++i) inner = Put4(image, Cc4(7, {0.0}, {Existing(inner)}));
    ReadCc r(image, inner);
    EXPECT_EQ(depth <= CCCBlockOp::kMaxNesting, r.ok) << "depth " << depth;
    if (r.ok) {
      EXPECT_EQ(1.0, r.Phy(0.0)) << "depth " << depth;
    }
  }
}

// A block shared by several tables is read once, but nesting is counted
// where each reference puts it: a chain that is shallow enough on its own
// can still be too deep below another table.
TEST(CcBlockV4, NestingDepthCountsASharedBlockAtEveryPlace) {
  const unsigned kChain = 10;  // blocks in the shared chain
  for (unsigned above : {4u, 5u, 6u}) {
    Image image = Padded();
    uint64_t chain = Put4(image, mdffix::Cc4Linear(1.0, 1.0));
    for (unsigned i = 1; i < kChain; ++i) chain = Put4(image, Cc4(7, {0.0}, {Existing(chain)}));
    // A second path to the chain: above tables, the last of which refers to it.
    uint64_t path = Put4(image, Cc4(7, {0.0}, {Existing(chain)}));
    for (unsigned i = 1; i < above; ++i) path = Put4(image, Cc4(7, {0.0}, {Existing(path)}));
    // The root reads the chain first (at level 2), then the path to it.
    const uint64_t root = Put4(image, Cc4(7, {0.0, 1.0}, {Existing(chain), Existing(path)}));
    ReadCc r(image, root);
    const unsigned deepest = 1 + above + kChain;
    EXPECT_EQ(deepest <= CCCBlockOp::kMaxNesting, r.ok) << above << " tables above the chain";
    if (r.ok) {
      EXPECT_EQ(1.0, r.Phy(0.0));
    }
  }
}

TEST(CcBlockV4, ReadSharedAnswersOneObjectPerOffsetOfTheFile) {
  Image image = Padded();
  const uint64_t linear = Put4(image, mdffix::Cc4Linear(1.0, 3.0));
  const uint64_t broken = Put4(image, Cc4(1, {1.0}));  // a linear block needs two values
  const uint64_t table = Put4(image, Cc4(7, {1.0}, {Existing(linear)}));
  mdffix::TempFile file(image, "shared.mf4");
  FILE* f = std::fopen(file.c_str(), "rb");
  ASSERT_NE(nullptr, f);
  {
    // The block whose stream the conversions are kept in.
    struct Owner : CBlockOp {
      explicit Owner(FILE* file) : CBlockOp("CN", file, nullptr) {}
      bool ReadData(uint64_t, bool) override { return false; }
    } owner(f);
    const std::shared_ptr<CCCBlockOp> a = CCCBlockOp::ReadShared(&owner, linear, true);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(a, CCCBlockOp::ReadShared(&owner, linear, true));
    EXPECT_EQ(nullptr, a->GetParentBlock());
    EXPECT_EQ(nullptr, CCCBlockOp::ReadShared(&owner, broken, true));
    EXPECT_EQ(nullptr, CCCBlockOp::ReadShared(&owner, image.Size() + 64, true));
    // A table that names the kept block takes that block.
    const std::shared_ptr<CCCBlockOp> t = CCCBlockOp::ReadShared(&owner, table, true);
    ASSERT_NE(nullptr, t);
    double value = 1.0;
    ASSERT_TRUE(t->GetPhyVal(value));
    EXPECT_EQ(4.0, value);
    EXPECT_EQ(2, a.use_count() - 1) << "kept by the stream and the table besides this test";
  }
  std::fclose(f);
}

TEST(CcBlockV4, SharedBlocksCannotMultiplyMemory) {
  // Each case shares one large block among 60 references: each copy is
  // within the file, but together they far exceed it.
  const std::string bigText(300000, 'x');
  const std::vector<std::pair<const char*, std::function<CcRef(Image&)>>> shared = {
      {"a table of 8000 values",
       [](Image& image) { return Existing(Put4(image, Cc4(4, std::vector<double>(8000, 1.0)))); }},
      {"a long text", [&](Image& image) { return Existing(image.Text(bigText, 4)); }},
      {"a small block with a long unit",
       [&](Image& image) { return Existing(Put4(image, Cc4(0, {}, {}, bigText))); }},
  };
  for (const auto& c : shared) {
    Image image = Padded();
    const CcRef ref = c.second(image);
    std::vector<double> keys;
    for (int i = 0; i < 60; ++i) keys.push_back(i);
    const uint64_t fan = Put4(image, Cc4(7, keys, std::vector<CcRef>(60, ref)));
    ReadCc r(image, fan);
    EXPECT_FALSE(r.ok) << c.first;
  }

  // A small conversion shared by a few keys is fine.
  Image small = Padded();
  const uint64_t linear = Put4(small, mdffix::Cc4Linear(0.0, 3.0));
  const uint64_t table =
      Put4(small, Cc4(7, {1.0, 2.0, 3.0}, {Existing(linear), Existing(linear), Existing(linear)}));
  ReadCc ok(small, table);
  ASSERT_TRUE(ok.ok);
  EXPECT_EQ(6.0, ok.Phy(2.0));
}

// ---------------------------------------------------------- text formulas

// Which raw values reach a text formula: the formula block itself, or one
// that a text table nests where the values can get to it. A formula that
// some value reaches is always found; one that none can reach, because the
// values are of the wrong kind or size or every one of them has its own
// entry, is not.
TEST(CcBlockFormulas, AFormulaIsFoundWhereTheValuesCanReachIt) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const RawSpan u2{RawKind::kInteger, 0, 3, false};
  const RawSpan u8{RawKind::kInteger, 0, 255, false};
  const RawSpan i8{RawKind::kInteger, -128, 127, false};
  const RawSpan u16{RawKind::kInteger, 0, 65535, false};
  const RawSpan below50{RawKind::kInteger, 0, 49, false};
  const RawSpan anyDouble{RawKind::kFloat, -kInf, kInf, true};
  const RawSpan doubles0to5{RawKind::kFloat, 0, 5, false};
  const RawSpan doubles0to9_5{RawKind::kFloat, 0, 9.5, false};
  const RawSpan none{RawKind::kInteger, 1, 0, false};

  Image image = Padded();
  const uint64_t unreadable = Put4(image, Cc4(3, {}, {CcRef::None()}));
  image.U64(unreadable + v4::kCcRefs, 8);  // inside the pad: no text there
  const CcRef formula = CcRef::Nested(mdffix::Cc4Formula("F"));
  struct Block {
    const char* name;
    uint64_t at;
  };
  const Block blocks[] = {
      {"formula", Put4(image, mdffix::Cc4Formula("X*X/100"))},
      {"formula without its text", unreadable},
      {"linear", Put4(image, mdffix::Cc4Linear(1, 2))},
      // Texts for 0 and 1, the formula for key 300.
      {"key 300", Put4(image, Cc4(7, {0, 1, 300}, {CcRef::Text("a"), CcRef::Text("b"), formula}))},
      {"key 1.5", Put4(image, Cc4(7, {1.5}, {formula}))},
      // Key 1 given a text and then the formula: the text takes the value.
      {"key 1 twice", Put4(image, Cc4(7, {1, 1}, {CcRef::Text("one"), formula}))},
      {"default after 0..3",
       Put4(image, Cc4(7, {0, 1, 2, 3},
                       {CcRef::Text("a"), CcRef::Text("b"), CcRef::Text("c"), CcRef::Text("d"), formula}))},
      {"range [100, 200]", Put4(image, Cc4(8, {0, 99, 100, 200}, {CcRef::Text("low"), formula, CcRef::Text("other")}))},
      {"default after [0, 9.5] [10, 255]",
       Put4(image, Cc4(8, {0, 9.5, 10, 255}, {CcRef::Text("low"), CcRef::Text("high"), formula}))},
      // A value-to-text default that is a range table holding the formula
      // in [50, 60].
      {"two tables deep",
       Put4(image, Cc4(7, {0}, {CcRef::Text("zero"),
                                CcRef::Nested(Cc4(8, {0, 49, 50, 60}, {CcRef::Text("a"), formula}))}))},
  };
  struct Case {
    const char* block;
    RawSpan span;
    const char* found;  // the formula's text; null: none found
  };
  const Case cases[] = {
      {"formula", u8, "X*X/100"},          {"formula", anyDouble, "X*X/100"},
      {"formula", none, nullptr},          {"formula without its text", u8, ""},
      {"linear", anyDouble, nullptr},
      {"key 300", u8, nullptr},            {"key 300", u16, "F"},
      {"key 300", anyDouble, "F"},         {"key 1.5", u16, nullptr},
      {"key 1.5", anyDouble, "F"},         {"key 1 twice", u8, nullptr},
      {"default after 0..3", u2, nullptr}, {"default after 0..3", u8, "F"},
      {"default after 0..3", i8, "F"},     {"default after 0..3", anyDouble, "F"},  // NaN
      {"range [100, 200]", below50, nullptr}, {"range [100, 200]", u8, "F"},
      {"range [100, 200]", anyDouble, "F"},
      {"default after [0, 9.5] [10, 255]", u8, nullptr},
      {"default after [0, 9.5] [10, 255]", u16, "F"},
      {"default after [0, 9.5] [10, 255]", doubles0to5, nullptr},
      // 9.5 itself lies in neither range: a double's upper bound is not held.
      {"default after [0, 9.5] [10, 255]", doubles0to9_5, "F"},
      {"two tables deep", u8, "F"},        {"two tables deep", below50, nullptr},
  };
  for (const Case& c : cases) {
    const Block* block = nullptr;
    for (const Block& b : blocks) {
      if (std::string(b.name) == c.block) block = &b;
    }
    ASSERT_NE(nullptr, block) << c.block;
    SCOPED_TRACE(std::string(c.block) + " over " + std::to_string(c.span.lowest) + " .. " +
                 std::to_string(c.span.highest) + (c.span.kind == RawKind::kFloat ? " (doubles)" : ""));
    ReadCc r(image, block->at);
    ASSERT_TRUE(r.ok);
    const CCCBlockOp* found = r.cc->FormulaReached(c.span);
    if (c.found == nullptr) {
      EXPECT_EQ(nullptr, found);
      continue;
    }
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(c.found, found->GetFormula());
    // The block itself when it is the formula, a nested one otherwise.
    EXPECT_EQ(r.cc->GetTypeCode() == 10u, found == r.cc.get());
  }
}

// A version 3 formula 10 block is a formula, quoted as the block holds it.
TEST(CcBlockFormulas, Version3FormulaKeepsItsText) {
  for (bool le : {true, false}) {
    Image image = Padded(le);
    const uint64_t at = Put3(image, mdffix::Cc3Formula("X1 * 2 + 1"));
    ReadCc r(image, at, le);
    ASSERT_TRUE(r.ok) << Order(le);
    EXPECT_EQ(r.cc.get(), r.cc->FormulaReached(RawSpan{RawKind::kInteger, 0, 255, false})) << Order(le);
    EXPECT_EQ("X1 * 2 + 1", r.cc->GetFormula()) << Order(le);
  }
}

// ---------------------------------------------------------- sample files

TEST(CcBlockSamples, TablesOfOtherWritersReadWithTheirTexts) {
  TLB_REQUIRE_TESTDATA();
  struct Case {
    const char* file;
    uint64_t offset;
    uint32_t code;
    StateMap states;  // all of them
    std::vector<std::pair<double, double>> lookups;  // raw -> physical, after GetStates
  };
  const std::vector<Case> cases = {
      {"asam-examples/conversion/lookup_conversion/Vector_Value2TextConversion.mf4", 1232, 1002,
       {{1, "first gear"}, {2, "second gear"}, {3, "third gear"}, {4, "fourth gear"}, {5, "fifth gear"},
        {6, "No match"}},
       {{3, 3}, {0, 6}, {9, 6}}},
      // Ranges [1,3] [3,5] [5,7] [7,9] [9,11]; a shared bound goes to the earlier range.
      {"asam-examples/conversion/lookup_conversion/Vector_ValueRange2TextConversion.mf4", 1208, 12,
       {{0, "very low"}, {1, "low"}, {2, "medium"}, {3, "high"}, {4, "very high"}, {5, "Out of range"}},
       {{3, 0}, {5, 1}, {10, 4}, {0, 5}, {12, 5}}},
      // Version 3 text range table: entry 0's text is empty, so there is no
      // default text and values in no range take the empty text (code 12);
      // entry 1 ("out of range value", range [0, 0]) gets code 11 and loses
      // raw 0 to entry 2 ("Zero_to_one", [0, 1], code 10).
      {"asammdf/ASAP2_Demo_V161_3.30.mdf", 44065, 12,
       {{0, "hundredfive"}, {1, "hundredfour"}, {2, "hundredthree"}, {3, "hundredtwo"}, {4, "hundredone"},
        {5, "hundred"}, {6, "eigteen_to_ninetynine"}, {7, "fourteen_to_seventeen"}, {8, "four_to_seven"},
        {9, "two_to_three"}, {10, "Zero_to_one"}, {11, "out of range value"}, {12, ""}},
       {{0, 10}, {2.5, 9}, {105, 0}, {200, 12}, {11, 12}}},
      {"asammdf/ASAP2_Demo_V161_3.30.mdf", 45704, 11,
       {{2, "red"}, {3, "orange"}, {4, "yellow"}, {5, "green"}, {6, "blue"}, {7, "violet"}},
       {{4, 4}, {9, 9}}},
  };
  for (const auto& c : cases) {
    ReadCc r(tlbtest::TestDataDir() + "/" + c.file, c.offset, true);
    ASSERT_TRUE(r.ok) << c.file << " @" << c.offset;
    EXPECT_EQ(c.code, r.cc->GetTypeCode()) << c.file;
    EXPECT_EQ(c.states, r.cc->GetStates()) << c.file;
    for (const auto& l : c.lookups) {
      double value = l.first;
      r.cc->GetPhyVal(value);
      EXPECT_EQ(l.second, value) << c.file << " raw " << l.first;
    }
  }
}

TEST(CcBlockSamples, LinearBlockOfABigEndianChannel) {
  TLB_REQUIRE_TESTDATA();
  ReadCc r(tlbtest::TestDataDir() + "/asam-examples/conversion/linear_conversion/Vector_LinearConversion.mf4",
             984, true);
  ASSERT_TRUE(r.ok);
  double factor = 0.0, offset = 0.0;
  ASSERT_TRUE(r.cc->GetLinearFormula(factor, offset));
  EXPECT_DOUBLE_EQ(-3.2, factor);
  EXPECT_DOUBLE_EQ(-4.8, offset);
}

// Version 4 blocks start at multiples of 8, so every "##CC" found there in a
// version 4 sample is a conversion block that must read.
TEST(CcBlockSamples, EveryVersion4ConversionBlockReads) {
  TLB_REQUIRE_TESTDATA();
  int blocks = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tlbtest::TestDataDir())) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().string();
    FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(nullptr, file) << path;
    std::vector<char> bytes(static_cast<size_t>(entry.file_size()));
    const bool read = std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
    EXPECT_TRUE(read) << path;
    if (read && bytes.size() > 64 && std::memcmp(bytes.data(), "MDF     4.", 10) == 0) {
      for (size_t at = 64; at + 4 <= bytes.size(); at += 8) {
        if (std::memcmp(&bytes[at], "##CC", 4) != 0) continue;
        ++blocks;
        CCCBlockOp cc(file, nullptr);
        EXPECT_TRUE(cc.ReadData(at, true)) << path << " @" << at;
      }
    }
    std::fclose(file);
  }
  EXPECT_GT(blocks, 150);
}

}  // namespace
