// Reading CC blocks of MDF version 3 (both byte orders) and version 4 from
// byte images, including nested conversion tables and damaged blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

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
#include "TestData.h"

namespace {

// One field of a version 3 formula data area.
struct Field {
  enum Kind { kDouble, kLink, kText } kind;
  double d = 0.0;
  uint32_t link = 0;
  std::string text;
  size_t width = 0;
};
Field D(double d) { return Field{Field::kDouble, d, 0, "", 8}; }
Field L(uint64_t link) { return Field{Field::kLink, 0.0, static_cast<uint32_t>(link), "", 4}; }
Field T(const std::string& s, size_t width) { return Field{Field::kText, 0.0, 0, s, width}; }

// Builds an MDF byte image block by block. Offset 0 stands for "no link", so
// the image starts with a 64-byte pad where the ID block would be.
class Image {
 public:
  explicit Image(bool littleEndian = true) : le_(littleEndian), bytes_(64, 0) {}

  uint64_t Size() const { return bytes_.size(); }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

  void Put(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) {
      const int shift = 8 * (le_ ? i : width - 1 - i);
      bytes_.push_back(static_cast<uint8_t>(v >> shift));
    }
  }
  void PutLE(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void PutF64(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    Put(bits, 8);
  }
  void PutChars(const std::string& s, size_t width) {
    for (size_t i = 0; i < width; ++i) bytes_.push_back(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
  }
  void Set8(uint64_t at, uint8_t v) { bytes_.at(at) = v; }
  void SetLE64(uint64_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes_.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
  }
  void Truncate(uint64_t size) { bytes_.resize(size); }

  // Version 3 TX block.
  uint64_t V3Tx(const std::string& text) {
    const uint64_t at = Size();
    PutChars("TX", 2);
    Put(4 + text.size() + 1, 2);
    PutChars(text, text.size() + 1);
    return at;
  }

  // Version 3 CC block; size -1 gives the true size of what is written.
  uint64_t V3Cc(uint16_t formula, uint16_t entries, const std::vector<Field>& data,
                const std::string& unit = "", int size = -1) {
    const uint64_t at = Size();
    size_t dataSize = 0;
    for (const auto& f : data) dataSize += f.width;
    PutChars("CC", 2);
    Put(size >= 0 ? static_cast<uint64_t>(size) : 46 + dataSize, 2);
    Put(0, 2);      // physical range valid
    PutF64(-1.0);   // minimum
    PutF64(1.0);    // maximum
    PutChars(unit, 20);
    Put(formula, 2);
    Put(entries, 2);
    for (const auto& f : data) {
      if (f.kind == Field::kDouble) PutF64(f.d);
      if (f.kind == Field::kLink) Put(f.link, 4);
      if (f.kind == Field::kText) PutChars(f.text, f.width);
    }
    return at;
  }

  // Version 4 text ("TX") or XML ("MD") block.
  uint64_t V4Text(const char* id, const std::string& text) {
    const uint64_t at = Size();
    PutChars(std::string("##") + id, 4);
    PutLE(0, 4);
    PutLE(24 + text.size() + 1, 8);
    PutLE(0, 8);
    PutChars(text, text.size() + 1);
    return at;
  }

  struct V4CcSpec {
    uint8_t type = 0;
    std::vector<uint64_t> refs;
    std::vector<double> values;
    uint64_t unit = 0;
    int refCount = -1;   // -1: the number of refs
    int valCount = -1;   // -1: the number of values
    int linkCount = -1;  // -1: 4 + the number of refs
  };
  // Version 4 CC block; the position of reference j is RefAt(block, j).
  uint64_t V4Cc(const V4CcSpec& s) {
    const uint64_t at = Size();
    const uint64_t links = s.linkCount >= 0 ? static_cast<uint64_t>(s.linkCount) : 4 + s.refs.size();
    PutChars("##CC", 4);
    PutLE(0, 4);
    PutLE(24 + 8 * links + 24 + 8 * s.values.size(), 8);
    PutLE(links, 8);
    std::vector<uint64_t> all = {0, s.unit, 0, 0};
    all.insert(all.end(), s.refs.begin(), s.refs.end());
    all.resize(links, 0);
    for (uint64_t l : all) PutLE(l, 8);
    PutLE(s.type, 1);
    PutLE(0, 1);  // precision
    PutLE(0, 2);  // flags
    PutLE(s.refCount >= 0 ? static_cast<uint64_t>(s.refCount) : s.refs.size(), 2);
    PutLE(s.valCount >= 0 ? static_cast<uint64_t>(s.valCount) : s.values.size(), 2);
    PutLE(0, 8);
    PutLE(0, 8);
    for (double v : s.values) {
      uint64_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      PutLE(bits, 8);
    }
    return at;
  }
  static uint64_t RefAt(uint64_t block, size_t j) { return block + 56 + 8 * j; }

 private:
  bool le_;
  std::vector<uint8_t> bytes_;
};

// A CC block read from an image written to a temporary file.
struct ReadCc {
  ReadCc(const Image& image, uint64_t offset, bool littleEndian = true) {
    file = std::tmpfile();
    if (file == nullptr) return;
    std::fwrite(image.Bytes().data(), 1, image.Bytes().size(), file);
    std::fflush(file);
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
      Image image(le);
      std::vector<Field> data;
      for (double p : c.params) data.push_back(D(p));
      const uint64_t at = image.V3Cc(c.formula, 0, data, "km/h", c.size);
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
    Image image(le);
    const uint64_t linear = image.V3Cc(0, 0, {D(5.0), D(2.0)});
    const uint64_t identity = image.V3Cc(65535, 0, {}, "V");
    const uint64_t formula = image.V3Cc(10, 0, {T("X1*2", 256)});
    const uint64_t unknown = image.V3Cc(132, 0, {D(1.0), D(2.0)});
    const uint64_t unknown133 = image.V3Cc(133, 0, {});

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
  Image image;
  const uint64_t full = image.V3Cc(65535, 0, {}, "abcdefghijklmnopqrstuvwxyz");
  const uint64_t empty = image.V3Cc(65535, 0, {}, "");
  ReadCc a(image, full);
  ReadCc b(image, empty);
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_STREQ("abcdefghijklmnopqrst", a.cc->GetUnit());
  EXPECT_STREQ("", b.cc->GetUnit());
}

TEST(CcBlockV3, ValueTablesInterpolateOrTakeTheNextLowerKey) {
  for (bool le : {true, false}) {
    Image image(le);
    const std::vector<Field> pairs = {D(10.0), D(100.0), D(0.0), D(0.0), D(20.0), D(120.0)};
    const uint64_t interpolated = image.V3Cc(1, 3, pairs);
    const uint64_t nextLower = image.V3Cc(2, 3, pairs);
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
    Image image(le);
    const uint64_t at = image.V3Cc(
        11, 3,
        {D(0.0), T("Off", 32), D(1.0), T("On", 32), D(3.0), T("thirty-two characters, no zero!!", 32)});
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
    Image image(le);
    const uint64_t deflt = image.V3Tx("default");
    const uint64_t low = image.V3Tx("low");
    const uint64_t high = image.V3Tx("high");
    const uint64_t top = image.V3Tx("top");
    // entry 0: the default; entries 1 and 2 overlap on [5, 10]; entry 3 has
    // no text and is left out; entry 4 lies apart.
    const uint64_t at = image.V3Cc(12, 5,
                                   {D(0.0), D(0.0), L(deflt),     //
                                    D(0.0), D(10.0), L(low),      //
                                    D(5.0), D(20.0), L(high),     //
                                    D(30.0), D(40.0), L(0),       //
                                    D(50.0), D(60.0), L(top)});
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
    uint16_t formula;
    uint16_t entries;
    std::vector<Field> data;
  };
  const std::vector<Case> cases = {
      {"value table", 1, 3, {D(0.0), D(1.0), D(2.0), D(3.0)}},
      {"text table", 11, 2, {D(0.0), T("a", 32)}},
      {"range table", 12, 2, {D(0.0), D(1.0), L(0)}},
      // The file holds the entries, but the block says it ends before them.
      {"entries past a short block", 1, 65535, {D(0.0), D(1.0)}},
  };
  for (const auto& c : cases) {
    Image image;
    const uint64_t at = image.V3Cc(c.formula, c.entries, c.data);
    // Room in the file after the block, so only the block's own size refuses.
    for (int i = 0; i < 64; ++i) image.PutF64(0.0);
    ReadCc r(image, at);
    EXPECT_FALSE(r.ok) << c.name;
  }
}

TEST(CcBlockV3, EveryTruncationOfABlockFails) {
  Image image;
  const uint64_t text = image.V3Tx("t");
  const std::vector<std::pair<uint16_t, std::vector<Field>>> blocks = {
      {0, {D(1.0), D(2.0)}},
      {2, {D(0.0), D(1.0), D(2.0), D(3.0)}},
      {10, {T("X1", 256)}},
      {11, {D(0.0), T("a", 32)}},
      {12, {D(0.0), D(1.0), L(text), D(2.0), D(3.0), L(text)}},
  };
  for (const auto& b : blocks) {
    Image copy = image;
    const uint16_t entries = b.first == 2 ? 2 : (b.first == 12 ? 2 : 1);
    const uint64_t at = copy.V3Cc(b.first, entries, b.second);
    const uint64_t end = copy.Size();
    {
      ReadCc whole(copy, at);
      ASSERT_TRUE(whole.ok) << "formula " << b.first;
    }
    for (uint64_t size = at; size < end; ++size) {
      Image cut = copy;
      cut.Truncate(size);
      ReadCc r(cut, at);
      EXPECT_FALSE(r.ok) << "formula " << b.first << " cut at " << size - at;
    }
  }
}

TEST(CcBlockV3, AnotherBlockKindIsRefused) {
  Image image;
  const uint64_t tx = image.V3Tx("not a conversion");
  ReadCc r(image, tx);
  EXPECT_FALSE(r.ok);
  ReadCc outside(image, image.Size() + 100);
  EXPECT_FALSE(outside.ok);
}

// ---------------------------------------------------------------- version 4

using Spec = Image::V4CcSpec;

TEST(CcBlockV4, ParametricAndIdentityTypes) {
  struct Case {
    const char* name;
    Spec spec;
    bool ok;
    uint32_t code;
    double raw, expected;
  };
  const std::vector<Case> cases = {
      {"identity", {0, {}, {}}, true, 65535, 3.0, 3.0},
      {"linear", {1, {}, {5.0, 2.0}}, true, 0, 3.0, 11.0},
      {"linear with one value", {1, {}, {5.0}}, false, 0, 0, 0},
      {"rational", {2, {}, {1.0, 2.0, 3.0, 4.0, 5.0, 6.0}}, true, 9, 2.0, 11.0 / 32.0},
      {"rational with five values", {2, {}, {1.0, 2.0, 3.0, 4.0, 5.0}}, false, 0, 0, 0},
      {"type 9", {9, {}, {1.0}}, true, 65535, 3.0, 3.0},
      {"type 10", {10, {}, {}}, true, 65535, 3.0, 3.0},
  };
  for (const auto& c : cases) {
    Image image;
    Spec spec = c.spec;
    spec.unit = image.V4Text("TX", "rpm");
    const uint64_t at = image.V4Cc(spec);
    ReadCc r(image, at);
    ASSERT_EQ(c.ok, r.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(c.code, r.cc->GetTypeCode()) << c.name;
    EXPECT_STREQ("rpm", r.cc->GetUnit()) << c.name;
    EXPECT_DOUBLE_EQ(c.expected, r.Phy(c.raw)) << c.name;
  }
}

TEST(CcBlockV4, UnitFromAnMdBlockAndAnUnreadableUnit) {
  Image image;
  Spec spec{1, {}, {0.0, 1.0}};
  spec.unit = image.V4Text("MD", "<CCunit><TX>m/s</TX></CCunit>");
  const uint64_t md = image.V4Cc(spec);
  spec.unit = 8;  // inside the pad: no block there
  const uint64_t bad = image.V4Cc(spec);
  ReadCc a(image, md);
  ReadCc b(image, bad);
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_STREQ("m/s", a.cc->GetUnit());
  EXPECT_STREQ("", b.cc->GetUnit());
}

TEST(CcBlockV4, TextFormulaNeedsAReference) {
  Image image;
  const uint64_t text = image.V4Text("TX", "X*2");
  const uint64_t withText = image.V4Cc({3, {text}, {}});
  const uint64_t unreadable = image.V4Cc({3, {8}, {}});
  const uint64_t noRefs = image.V4Cc({3, {}, {}});
  Spec zeroCount{3, {text}, {}};
  zeroCount.refCount = 0;
  const uint64_t countZero = image.V4Cc(zeroCount);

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
  Image image;
  const uint64_t interp = image.V4Cc({4, {}, {0.0, 0.0, 10.0, 100.0}});
  const uint64_t nearest = image.V4Cc({5, {}, {0.0, 0.0, 10.0, 100.0}});
  // An odd value count: the unpaired last value is no key.
  const uint64_t odd = image.V4Cc({4, {}, {0.0, 0.0, 10.0, 100.0, 20.0}});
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
  Image image;
  const uint64_t seven = image.V4Cc({6, {}, {0.0, 10.0, 1.0, 5.0, 20.0, 2.0, 9.0}});
  const uint64_t empty = image.V4Cc({6, {}, {}});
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
  Image image;
  const uint64_t off = image.V4Text("TX", "Off");
  const uint64_t err = image.V4Text("MD", "<CCref><TX>Error</TX></CCref>");
  const uint64_t other = image.V4Text("TX", "other");
  Spec scaled{1, {}, {1000.0, 10.0}};  // nested linear: 10 x + 1000
  const uint64_t nested = image.V4Cc(scaled);
  const uint64_t at = image.V4Cc({7, {off, nested, err, other}, {0.0, 1.0, 2.0}});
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
  Image image;
  const uint64_t a = image.V4Text("TX", "A");
  const uint64_t b = image.V4Text("TX", "B");
  const uint64_t c = image.V4Text("TX", "C");
  // Inner table: 1 -> "B" (a code the outer table also lists), 7 -> "C".
  const uint64_t inner = image.V4Cc({7, {b, c}, {1.0, 7.0}});
  // Outer table: 1 -> "A", 5 -> the inner table; default is the inner table too.
  const uint64_t outer = image.V4Cc({7, {a, inner, inner}, {1.0, 5.0}});
  ReadCc r(image, outer);
  ASSERT_TRUE(r.ok);
  const StateMap expected = {{1.0, "A"}, {7.0, "C"}};
  EXPECT_EQ(expected, r.cc->GetStates());
  EXPECT_EQ(5.0, r.Phy(5.0));  // the inner table leaves an unknown key as it is
  EXPECT_EQ(7.0, r.Phy(7.0));
}

TEST(CcBlockV4, RangeToTextSkipsZeroReferencesAndTakesTheDefault) {
  Image image;
  const uint64_t second = image.V4Text("TX", "second");
  const uint64_t deflt = image.V4Text("TX", "default");
  const uint64_t at = image.V4Cc({8, {0, second, deflt}, {0.0, 9.0, 10.0, 19.0}});
  ReadCc r(image, at);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(12u, r.cc->GetTypeCode());
  const StateMap expected = {{0.0, "second"}, {1.0, "default"}};
  EXPECT_EQ(expected, r.cc->GetStates());
  EXPECT_EQ(0.0, r.Phy(12.0));
  EXPECT_EQ(1.0, r.Phy(5.0));  // the first range was never added
}

TEST(CcBlockV4, RangeToTextWithNestedBlocksAndUnreadableReferences) {
  Image image;
  const uint64_t text = image.V4Text("TX", "low");
  const uint64_t linear = image.V4Cc({1, {}, {0.0, 2.0}});
  const uint64_t notCc = image.V4Text("XX", "a block of another kind");
  // [0,9] "low"; [10,19] unreadable (skipped); [20,29] nested linear;
  // the default is a nested linear as well.
  const uint64_t at = image.V4Cc({8, {text, notCc, linear, linear}, {0.0, 9.0, 10.0, 19.0, 20.0, 29.0}});
  ReadCc r(image, at);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(0.0, r.Phy(3.0));
  EXPECT_EQ(50.0, r.Phy(25.0));  // nested: 2x
  EXPECT_EQ(30.0, r.Phy(15.0));  // in no range that was added: the default block
  EXPECT_EQ((StateMap{{0.0, "low"}}), r.cc->GetStates());
}

TEST(CcBlockV4, DefaultStateCodeSaturatesForHugeNestedCodes) {
  Image image;
  const uint64_t big = image.V4Text("TX", "big");
  const uint64_t deflt = image.V4Text("TX", "default");
  const uint64_t inner = image.V4Cc({7, {big}, {3e12}});
  const uint64_t at = image.V4Cc({8, {inner, deflt}, {0.0, 1.0}});
  ReadCc r(image, at);
  ASSERT_TRUE(r.ok);
  const StateMap states = r.cc->GetStates();
  ASSERT_EQ(2u, states.size());
  EXPECT_EQ("big", states.at(3e12));
  EXPECT_EQ("default", states.at(std::numeric_limits<int32_t>::max()));
}

TEST(CcBlockV4, MalformedCountsAreRefused) {
  Image image;
  const uint64_t text = image.V4Text("TX", "t");
  struct Case {
    const char* name;
    Spec spec;
  };
  Spec tooManyRefs{7, {text}, {0.0}};
  tooManyRefs.refCount = 2;
  Spec tooManyValues{4, {}, {0.0, 1.0}};
  tooManyValues.valCount = 10;  // the file holds them, the block does not
  Spec fewLinks{0, {}, {}};
  fewLinks.linkCount = 2;
  const std::vector<Case> cases = {
      {"reference count above the references", tooManyRefs},
      {"value count past the block", tooManyValues},
      {"fewer than the four fixed links", fewLinks},
  };
  for (const auto& c : cases) {
    Image copy = image;
    const uint64_t at = copy.V4Cc(c.spec);
    for (int i = 0; i < 64; ++i) copy.PutLE(0, 8);  // the file goes on after the block
    ReadCc r(copy, at);
    EXPECT_FALSE(r.ok) << c.name;
  }
}

TEST(CcBlockV4, EveryTruncationOfABlockFails) {
  Image image;
  const uint64_t text = image.V4Text("TX", "t");
  const uint64_t at = image.V4Cc({7, {text, text}, {0.0, 1.0}});
  const uint64_t end = image.Size();
  for (uint64_t size = at; size < end; ++size) {
    Image cut = image;
    cut.Truncate(size);
    ReadCc r(cut, at);
    EXPECT_FALSE(r.ok) << "cut at " << size - at;
  }
}

TEST(CcBlockV4, CyclesOfNestedTablesFailTheRead) {
  // A refers to itself.
  {
    Image image;
    const uint64_t a = image.V4Cc({7, {0}, {1.0}});
    image.SetLE64(Image::RefAt(a, 0), a);
    ReadCc r(image, a);
    EXPECT_FALSE(r.ok) << "self reference";
  }
  // A -> B -> C -> A, through both table kinds.
  {
    Image image;
    const uint64_t a = image.V4Cc({7, {0}, {1.0}});
    const uint64_t b = image.V4Cc({8, {0}, {0.0, 1.0}});
    const uint64_t c = image.V4Cc({7, {0, 0}, {2.0}});  // its default closes the cycle
    image.SetLE64(Image::RefAt(a, 0), b);
    image.SetLE64(Image::RefAt(b, 0), c);
    image.SetLE64(Image::RefAt(c, 1), a);
    ReadCc r(image, a);
    EXPECT_FALSE(r.ok) << "three-block cycle";
  }
}

TEST(CcBlockV4, NestingDepthIsBounded) {
  for (unsigned depth : {3u, CCCBlockOp::kMaxNesting, CCCBlockOp::kMaxNesting + 1, 200u}) {
    Image image;
    uint64_t inner = image.V4Cc({1, {}, {1.0, 1.0}});  // x + 1
    for (unsigned i = 1; i < depth; ++i) inner = image.V4Cc({7, {inner}, {0.0}});
    ReadCc r(image, inner);
    EXPECT_EQ(depth <= CCCBlockOp::kMaxNesting, r.ok) << "depth " << depth;
    if (r.ok) {
      EXPECT_EQ(1.0, r.Phy(0.0)) << "depth " << depth;
    }
  }
}

TEST(CcBlockV4, SharedNestedTablesCannotMultiplyMemory) {
  // One table of 8000 values shared by 60 references: each copy is small,
  // but together they far exceed the file.
  Image image;
  std::vector<double> values;
  for (int i = 0; i < 8000; ++i) values.push_back(i);
  const uint64_t big = image.V4Cc({4, {}, values});
  std::vector<uint64_t> refs(60, big);
  std::vector<double> keys;
  for (int i = 0; i < 60; ++i) keys.push_back(i);
  const uint64_t fan = image.V4Cc({7, refs, keys});
  ReadCc r(image, fan);
  EXPECT_FALSE(r.ok);

  // A small conversion shared by a few keys is fine.
  Image small;
  const uint64_t linear = small.V4Cc({1, {}, {0.0, 3.0}});
  const uint64_t table = small.V4Cc({7, {linear, linear, linear}, {1.0, 2.0, 3.0}});
  ReadCc ok(small, table);
  ASSERT_TRUE(ok.ok);
  EXPECT_EQ(6.0, ok.Phy(2.0));
}

// ---------------------------------------------------------- sample files

// A CC block at a known offset of a sample file, read as the file is.
struct SampleCc {
  SampleCc(const std::string& path, uint64_t offset, bool littleEndian) {
    file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return;
    cc = std::make_unique<CCCBlockOp>(file, nullptr);
    ok = cc->ReadData(offset, littleEndian);
  }
  ~SampleCc() {
    cc.reset();
    if (file != nullptr) std::fclose(file);
  }
  SampleCc(const SampleCc&) = delete;
  SampleCc& operator=(const SampleCc&) = delete;
  FILE* file = nullptr;
  std::unique_ptr<CCCBlockOp> cc;
  bool ok = false;
};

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
      // default; entry 1 ("out of range value", range [0, 0]) gets code 11 and
      // loses raw 0 to entry 2 ("Zero_to_one", [0, 1], code 10).
      {"asammdf/ASAP2_Demo_V161_3.30.mdf", 44065, 12,
       {{0, "hundredfive"}, {1, "hundredfour"}, {2, "hundredthree"}, {3, "hundredtwo"}, {4, "hundredone"},
        {5, "hundred"}, {6, "eigteen_to_ninetynine"}, {7, "fourteen_to_seventeen"}, {8, "four_to_seven"},
        {9, "two_to_three"}, {10, "Zero_to_one"}, {11, "out of range value"}},
       {{0, 10}, {2.5, 9}, {105, 0}, {200, 200}}},
      {"asammdf/ASAP2_Demo_V161_3.30.mdf", 45704, 11,
       {{2, "red"}, {3, "orange"}, {4, "yellow"}, {5, "green"}, {6, "blue"}, {7, "violet"}},
       {{4, 4}, {9, 9}}},
  };
  for (const auto& c : cases) {
    SampleCc r(tlbtest::TestDataDir() + "/" + c.file, c.offset, true);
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
  SampleCc r(tlbtest::TestDataDir() + "/asam-examples/conversion/linear_conversion/Vector_LinearConversion.mf4",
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
