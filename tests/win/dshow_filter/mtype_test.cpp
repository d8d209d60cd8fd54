// CMediaType: format block ownership, comparison and partial matching.
#include "support.h"

#include "fakes.h"

namespace {

class MediaTypeTest : public ComTest {};

// A counted object to stand in for a type's pUnk.
class Counted : public IUnknown {
public:
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    STDMETHODIMP_(ULONG) Release() override { return --m_cRef; }
    // Starts at one for the test's own reference. Release never deletes, so the object can live on
    // the stack.
    ULONG m_cRef = 1;
};

TEST_F(MediaTypeTest, CopiesOwnTheirFormatAndPUnk)
{
    Counted unk;
    {
        CMediaType a = PcmType(2, 44100, 16);
        a.pUnk = &unk;
        // The type releases its pUnk when destroyed, so it needs a reference of its own: the count
        // is now 2.
        unk.AddRef();
        CMediaType b(a);
        // Different addresses with equal contents show that the block was copied; a shared one
        // would be freed twice.
        EXPECT_NE(b.Format(), a.Format());
        EXPECT_EQ(b.FormatLength(), a.FormatLength());
        EXPECT_TRUE(b == a);
        EXPECT_EQ(unk.m_cRef, 3u);

        // Assignment releases what was held before; self-assignment keeps it.
        CMediaType c = PcmType(1, 8000, 8);
        c = a;
        EXPECT_TRUE(c == a);
        EXPECT_EQ(unk.m_cRef, 4u);
        c = c;
        EXPECT_TRUE(c == a);
        EXPECT_EQ(unk.m_cRef, 4u);

        AM_MEDIA_TYPE* p = CreateMediaType(&a);
        ASSERT_NE(p, nullptr);
        EXPECT_NE(p->pbFormat, a.pbFormat);
        EXPECT_EQ(unk.m_cRef, 5u);
        DeleteMediaType(p);
        EXPECT_EQ(unk.m_cRef, 4u);
    }
    // a, b and c have each given back one reference: 4 - 3 = 1.
    EXPECT_EQ(unk.m_cRef, 1u);
}

TEST_F(MediaTypeTest, EqualityLooksAtEveryCompareField)
{
    const CMediaType base = PcmType(2, 44100, 16);
    struct Case {
        const char* what;
        void (*change)(CMediaType&);
        bool equal;
    };
    // Each change concerns one property, so a failure names the comparison to look at. The format
    // byte case keeps the length and flips one bit, which only a comparison of the contents can
    // notice.
    const Case cases[] = {
        {"nothing", [](CMediaType&) {}, true},
        {"major type", [](CMediaType& m) { m.SetType(&MEDIATYPE_Video); }, false},
        {"subtype", [](CMediaType& m) { m.SetSubtype(&MEDIASUBTYPE_IEEE_FLOAT); }, false},
        {"format type", [](CMediaType& m) { m.SetFormatType(&FORMAT_None); }, false},
        {"format length", [](CMediaType& m) { m.ReallocFormatBuffer(m.FormatLength() + 2); }, false},
        {"format byte", [](CMediaType& m) { m.Format()[4] ^= 1; }, false},
        {"sample size (not compared)", [](CMediaType& m) { m.SetSampleSize(77); }, true},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case keeps the changes from adding up.
        CMediaType m(base);
        c.change(m);
        EXPECT_EQ(m == base, c.equal) << c.what;
        // Both operators are checked, so that they cannot disagree unnoticed.
        EXPECT_EQ(m != base, !c.equal) << c.what;
    }
}

TEST_F(MediaTypeTest, PartialTypesAreWildcards)
{
    const CMediaType full = PcmType(1, 22050, 8);
    EXPECT_FALSE(full.IsPartiallySpecified());
    EXPECT_TRUE(full.MatchesPartial(&full));

    CMediaType any;
    EXPECT_TRUE(any.IsPartiallySpecified());
    EXPECT_TRUE(full.MatchesPartial(&any));

    CMediaType audio(&MEDIATYPE_Audio);
    EXPECT_TRUE(audio.IsPartiallySpecified());
    EXPECT_TRUE(full.MatchesPartial(&audio));

    CMediaType video(&MEDIATYPE_Video);
    // A field that is set must agree, even when the others are left open.
    EXPECT_FALSE(full.MatchesPartial(&video));

    // A format type with a block must match the block too.
    CMediaType other = PcmType(2, 22050, 8);
    // With the subtype open, what still differs from full is the block: two channels against one.
    other.SetSubtype(&GUID_NULL);
    EXPECT_TRUE(other.IsPartiallySpecified());
    EXPECT_FALSE(full.MatchesPartial(&other));
    // Without the block the channel counts are no longer compared, and the types match.
    other.ResetFormatBuffer();
    EXPECT_TRUE(full.MatchesPartial(&other));
}

}  // namespace
