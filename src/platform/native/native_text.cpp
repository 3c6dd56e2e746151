// DirectWrite: the shared factory, text formats and layouts.

#include "platform/native/objects.hpp"

#include <vector>

namespace tdr::platform::native {

namespace {

// Families tried, in order, when the one asked for is not installed: the
// icon-title font of current Windows, then those of older systems, then the
// common free fonts. DirectWrite itself would lay the text out in a family
// that is not there and draw nothing.
constexpr const wchar_t* kFallbackFamilies[] = {L"Segoe UI", L"Tahoma", L"Arial", L"Liberation Sans",
                                                L"DejaVu Sans"};

// FindFamilyName succeeds even for a family that is missing and tells so through exists, so both
// results are tested. A null collection or name counts as not installed.
bool installed(::IDWriteFontCollection* fonts, const wchar_t* family) {
  ::UINT32 index = 0;
  ::BOOL exists = FALSE;
  return fonts && family && SUCCEEDED(fonts->FindFamilyName(family, &index, &exists)) && exists;
}

// The setters and getters a format and a layout share, on the real format.
template <class Seam>
class FormatCalls : public Seam {
 public:
  // The seam passes these settings as plain numbers. The cast checks no range, so a value outside
  // the enum is left for DirectWrite to judge, and its result is returned.
  platform::HRESULT SetTextAlignment(UINT alignment) override {
    return hr_of(format()->SetTextAlignment(static_cast<::DWRITE_TEXT_ALIGNMENT>(alignment)));
  }
  platform::HRESULT SetParagraphAlignment(UINT alignment) override {
    return hr_of(format()->SetParagraphAlignment(static_cast<::DWRITE_PARAGRAPH_ALIGNMENT>(alignment)));
  }
  platform::HRESULT SetWordWrapping(UINT wrapping) override {
    return hr_of(format()->SetWordWrapping(static_cast<::DWRITE_WORD_WRAPPING>(wrapping)));
  }
  // Defined further down, since its body needs the complete NativeInlineObject.
  platform::HRESULT SetTrimming(const DWRITE_TRIMMING* options, IDWriteInlineObject* sign) override;
  UINT GetWordWrapping() override { return static_cast<UINT>(format()->GetWordWrapping()); }
  UINT GetTextAlignment() override { return static_cast<UINT>(format()->GetTextAlignment()); }
  UINT GetParagraphAlignment() override { return static_cast<UINT>(format()->GetParagraphAlignment()); }
  FLOAT GetFontSize() override { return format()->GetFontSize(); }
  UINT GetFontWeight() override { return static_cast<UINT>(format()->GetFontWeight()); }
  UINT GetFontStyle() override { return static_cast<UINT>(format()->GetFontStyle()); }
  platform::HRESULT GetFontFamilyName(std::u16string* name) override {
    if (!name) return kE_POINTER;
    // The length leaves out the terminating null, while the getter needs room for it: "Arial"
    // gives 5, so the buffer holds 6 characters and 6 is passed as its size.
    const ::UINT32 length = format()->GetFontFamilyNameLength();
    std::vector<wchar_t> buffer(length + 1, L'\0');
    const ::HRESULT hr = format()->GetFontFamilyName(buffer.data(), length + 1);
    if (SUCCEEDED(hr)) *name = u16(buffer.data());
    return hr_of(hr);
  }

  // Supplies the real object that the shared calls act on. A layout returns itself here, as the
  // real layout interface derives from the format one, so a setter called on a layout changes that
  // layout and not the format it was made from.
  virtual ::IDWriteTextFormat* format() const = 0;
};

// Carries a trimming sign from CreateEllipsisTrimmingSign to SetTrimming. The pointer from raw()
// is borrowed and stays owned by this object.
class NativeInlineObject final : public IDWriteInlineObject {
 public:
  explicit NativeInlineObject(Ref<::IDWriteInlineObject> real) : real_(std::move(real)) {}
  ::IDWriteInlineObject* raw() const { return real_.get(); }

 private:
  Ref<::IDWriteInlineObject> real_;
};

template <class Seam>
platform::HRESULT FormatCalls<Seam>::SetTrimming(const DWRITE_TRIMMING* options, IDWriteInlineObject* sign) {
  if (!options) return kE_POINTER;
  ::IDWriteInlineObject* real_sign = nullptr;
  // The sign is optional: without one, trimming is set with a null sign, and cut text shows no
  // mark.
  if (sign) {
    // DirectWrite needs the real inline object, which only this wrapper class can give, so another
    // implementation of the seam interface is refused before the format is changed.
    auto* n = dynamic_cast<NativeInlineObject*>(sign);
    if (!n) return kE_INVALIDARG;
    real_sign = n->raw();
  }
  const ::DWRITE_TRIMMING t{static_cast<::DWRITE_TRIMMING_GRANULARITY>(options->granularity), options->delimiter,
                            options->delimiterCount};
  return hr_of(format()->SetTrimming(&t, real_sign));
}

class NativeTextFormat final : public FormatCalls<IDWriteTextFormat> {
 public:
  explicit NativeTextFormat(Ref<::IDWriteTextFormat> real) : real_(std::move(real)) {}
  ::IDWriteTextFormat* format() const override { return real_.get(); }

 private:
  Ref<::IDWriteTextFormat> real_;
};

// Adds metrics to the shared format calls. The one reference in real_ serves both format() and
// raw().
class NativeTextLayout final : public FormatCalls<IDWriteTextLayout> {
 public:
  explicit NativeTextLayout(Ref<::IDWriteTextLayout> real) : real_(std::move(real)) {}
  ::IDWriteTextFormat* format() const override { return real_.get(); }
  ::IDWriteTextLayout* raw() const { return real_.get(); }
  platform::HRESULT GetMetrics(DWRITE_TEXT_METRICS* metrics) override {
    if (!metrics) return kE_POINTER;
    ::DWRITE_TEXT_METRICS m{};
    const ::HRESULT hr = real_->GetMetrics(&m);
    // The seam struct is filled by position, so the values below must follow its field order; on
    // failure *metrics keeps its old content.
    if (SUCCEEDED(hr)) {
      *metrics = DWRITE_TEXT_METRICS{m.left,   m.top,         m.width,  m.widthIncludingTrailingWhitespace,
                                     m.height, m.layoutWidth, m.layoutHeight, m.maxBidiReorderingDepth,
                                     m.lineCount};
    }
    return hr_of(hr);
  }

 private:
  Ref<::IDWriteTextLayout> real_;
};

// The real format behind a seam format or layout; null for a foreign one.
::IDWriteTextFormat* raw_format(IDWriteTextFormat* format) {
  // Two casts are needed because the format and layout wrappers come from different instantiations
  // of FormatCalls and share no base that has format(). A null argument fails both casts and is
  // treated like a foreign object.
  if (auto* f = dynamic_cast<NativeTextFormat*>(format)) return f->format();
  if (auto* l = dynamic_cast<NativeTextLayout*>(format)) return l->format();
  return nullptr;
}

class NativeDWriteFactory final : public IDWriteFactory {
 public:
  // The font collection is fetched once and used for each later family check. Its result is
  // ignored on purpose: if the call fails, fonts_ stays empty and CreateTextFormat skips the
  // fallback search.
  explicit NativeDWriteFactory(Ref<::IDWriteFactory> real) : real_(std::move(real)) {
    (void)real_->GetSystemFontCollection(fonts_.put(), FALSE);
  }
  platform::HRESULT CreateTextFormat(const char16_t* familyName, IDWriteFontCollection* collection, UINT weight,
                                     UINT style, UINT stretch, FLOAT size, const char16_t* localeName,
                                     Com<IDWriteTextFormat>* format) override {
    if (!format || !familyName || !localeName) return kE_POINTER;
    if (collection) return kE_INVALIDARG;  // only the system collection is offered
    const wchar_t* family = wide(familyName);
    // Replaces a missing family by the first installed candidate: if neither the requested one nor
    // Segoe UI is there but Tahoma is, Tahoma is used. If no candidate is installed either, the
    // requested name goes through unchanged, and without a collection nothing is checked.
    if (fonts_ && !installed(fonts_.get(), family)) {
      for (const wchar_t* candidate : kFallbackFamilies) {
        if (installed(fonts_.get(), candidate)) {
          family = candidate;
          break;
        }
      }
    }
    Ref<::IDWriteTextFormat> real;
    // The null collection means the system's fonts, the same set that the check above searched.
    const ::HRESULT hr = real_->CreateTextFormat(
        family, nullptr, static_cast<::DWRITE_FONT_WEIGHT>(weight), static_cast<::DWRITE_FONT_STYLE>(style),
        static_cast<::DWRITE_FONT_STRETCH>(stretch), size, wide(localeName), real.put());
    *format = SUCCEEDED(hr) && real ? std::make_shared<NativeTextFormat>(std::move(real)) : nullptr;
    return hr_of(hr);
  }
  platform::HRESULT CreateTextLayout(const char16_t* string, UINT32 length, IDWriteTextFormat* format,
                                     FLOAT maxWidth, FLOAT maxHeight, Com<IDWriteTextLayout>* layout) override {
    // A null string is allowed for empty text only; an empty literal then takes its place, so
    // DirectWrite still gets a valid pointer. The length is passed separately, so the text needs
    // no terminating null.
    if (!layout || (!string && length)) return kE_POINTER;
    ::IDWriteTextFormat* f = raw_format(format);
    // Covers a null format as well as one that does not come from this file's wrappers.
    if (!f) return kE_INVALIDARG;
    Ref<::IDWriteTextLayout> real;
    const ::HRESULT hr =
        real_->CreateTextLayout(string ? wide(string) : L"", length, f, maxWidth, maxHeight, real.put());
    *layout = SUCCEEDED(hr) && real ? std::make_shared<NativeTextLayout>(std::move(real)) : nullptr;
    return hr_of(hr);
  }
  // The sign is built from a format, or from a layout acting as one, so that the ellipsis matches
  // its font.
  platform::HRESULT CreateEllipsisTrimmingSign(IDWriteTextFormat* format, Com<IDWriteInlineObject>* sign) override {
    if (!sign) return kE_POINTER;
    ::IDWriteTextFormat* f = raw_format(format);
    if (!f) return kE_INVALIDARG;
    Ref<::IDWriteInlineObject> real;
    const ::HRESULT hr = real_->CreateEllipsisTrimmingSign(f, real.put());
    *sign = SUCCEEDED(hr) && real ? std::make_shared<NativeInlineObject>(std::move(real)) : nullptr;
    return hr_of(hr);
  }

 private:
  Ref<::IDWriteFactory> real_;
  // Empty when the system collection could not be read; callers of installed() rely on that being
  // told apart from a missing family.
  Ref<::IDWriteFontCollection> fonts_;
};

}  // namespace

::IDWriteTextLayout* raw_text_layout(IDWriteTextLayout* layout) {
  // Returns a borrowed pointer, valid while the layout wrapper lives, and null for a null or
  // foreign layout, so the result has to be checked before use.
  auto* l = dynamic_cast<NativeTextLayout*>(layout);
  return l ? l->raw() : nullptr;
}

// Takes over the caller's reference; the font collection is loaded here, in the constructor, not
// at the first text format.
Com<IDWriteFactory> wrap_dwrite_factory(Ref<::IDWriteFactory> real) {
  return std::make_shared<NativeDWriteFactory>(std::move(real));
}

}  // namespace tdr::platform::native
