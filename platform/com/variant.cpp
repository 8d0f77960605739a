// Automation values: UTF-8/UTF-16 text, BSTR, byte arrays, VARIANT and its conversions.
#include "platform/com/variant.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/errors.h"

namespace quillet {

// --- Text ------------------------------------------------------------------

namespace {

// A continuation byte has the form 10xxxxxx, so its top two bits, masked with 0xC0, must equal
// 0x80.
bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed sequence at s[0..n), or 0 when s[0] does not start one.
// Overlong forms, surrogates and values above U+10FFFF are not well formed.
size_t SequenceLength(const uint8_t* s, size_t n, char32_t* value)
{
    // The only caller, Utf8ToUtf16, passes n of at least one, so s[0] can always be read.
    const uint8_t b = s[0];
    if (b < 0x80) {
        *value = b;
        return 1;
    }
    size_t length = 0;
    // Only the second byte has narrower bounds than 80–BF; the bytes after it only need to be
    // continuation bytes.
    uint8_t low = 0x80, high = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        // E0 with a second byte below A0 would encode a value under U+0800 in three bytes, which
        // is overlong; ED with a second byte above 9F would reach the surrogates D800–DFFF.
        if (b == 0xE0) low = 0xA0;
        if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        // F0 below 90 would be an overlong four-byte form; F4 above 8F would go past U+10FFFF.
        if (b == 0xF0) low = 0x90;
        if (b == 0xF4) high = 0x8F;
    } else {
        // C0 and C1 (which could only start overlong two-byte forms), stray continuation bytes
        // 80–BF, and F5–FF start nothing.
        return 0;
    }
    // The length is checked before any byte past s[0] is read, so a sequence cut off at the end of
    // the text yields 0 instead of reading past n.
    if (n < length || s[1] < low || s[1] > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (!IsContinuation(s[i])) return 0;
    // The lead byte keeps 7 − length payload bits: mask 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For C3 A9, c starts as 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
    char32_t c = b & (0xFF >> (length + 1));
    for (size_t i = 1; i < length; ++i) c = (c << 6) | (s[i] & 0x3F);
    *value = c;
    return length;
}

}  // namespace

// Picks the form by range: below 0x80 one byte, below 0x800 two, below 0x10000 three, otherwise
// four. U+20AC gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

std::u16string Utf8ToUtf16(std::string_view text)
{
    std::u16string out;
    // No input needs more UTF-16 units than it has bytes, because a four-byte sequence becomes
    // only two units. This reservation is therefore an upper bound.
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        char32_t c = 0;
        const size_t length = SequenceLength(s + i, n - i, &c);
        // Only one byte is skipped after a bad lead or a truncated sequence, so the bytes after it
        // are tried again. For example, E2 28 gives U+FFFD and then '('.
        if (length == 0) {
            out += kReplacementCharacter;  // one replacement per byte that starts no character
            ++i;
            continue;
        }
        // Values above the BMP are split into a surrogate pair. U+1F600 leaves 0xF600, which gives
        // high 0xD800 + 0x3D = D83D and low 0xDC00 + 0x200 = DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out += char16_t(0xD800 + (c >> 10));
            out += char16_t(0xDC00 + (c & 0x3FF));
        } else {
            out += char16_t(c);
        }
        i += length;
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text)
{
    std::string out;
    // This is a lower bound, since each unit yields at least one byte.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // A high surrogate followed by a low one is combined, and the low unit is consumed. D83D
        // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacementCharacter;
        }
        AppendUtf8(out, c);
    }
    return out;
}

// --- BSTR ------------------------------------------------------------------

namespace {

// The longest BSTR: its byte length must fit the 32-bit prefix.
constexpr uint32_t kMaxBstrLength = 0x7FFFFFF0u;

// A BSTR points just past its 4-byte length prefix. This steps back to the start of the malloc
// block made by SysAllocStringLen, which is the pointer free needs.
uint8_t* BstrBlock(BSTR text) { return reinterpret_cast<uint8_t*>(text) - sizeof(uint32_t); }

}  // namespace

BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length)
{
    // Checking the length first keeps length × 2 within uint32_t: 0x7FFFFFF0 characters are
    // 0xFFFFFFE0 bytes.
    if (length > kMaxBstrLength) return nullptr;
    const size_t bytes = size_t(length) * sizeof(OLECHAR);
    // The block holds a 4-byte prefix, the characters, and one terminating zero unit that the
    // prefix does not count.
    auto* block = static_cast<uint8_t*>(std::malloc(sizeof(uint32_t) + bytes + sizeof(OLECHAR)));
    if (block == nullptr) return nullptr;
    const uint32_t byteLength = uint32_t(bytes);
    // The prefix holds bytes, not characters; SysStringLen divides it by two.
    std::memcpy(block, &byteLength, sizeof byteLength);
    BSTR result = reinterpret_cast<BSTR>(block + sizeof(uint32_t));
    if (text != nullptr)
        std::memcpy(result, text, bytes);
    else
        std::memset(result, 0, bytes);
    // The terminator lets the BSTR also be read as a zero-terminated string.
    result[length] = 0;
    return result;
}

BSTR SysAllocString(const OLECHAR* text)
{
    if (text == nullptr) return nullptr;
    // The length stops at the first zero unit, so the copy is cut at any embedded zero.
    return SysAllocStringLen(text, uint32_t(std::char_traits<char16_t>::length(text)));
}

void SysFreeString(BSTR text)
{
    // Only pointers from SysAllocStringLen may be passed, because the pointer is moved back to the
    // prefix before free.
    if (text != nullptr) std::free(BstrBlock(text));
}

uint32_t SysStringByteLen(BSTR text)
{
    if (text == nullptr) return 0;
    uint32_t byteLength = 0;
    std::memcpy(&byteLength, BstrBlock(text), sizeof byteLength);
    return byteLength;
}

// A one-character BSTR has prefix 2, which gives 1; a null BSTR gives 0.
uint32_t SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(OLECHAR); }

BSTR Utf8ToBstr(std::string_view text)
{
    const std::u16string wide = Utf8ToUtf16(text);
    // The size is checked before it is narrowed to uint32_t, so a huge text cannot wrap around to
    // a short length.
    if (wide.size() > kMaxBstrLength) throw Exception(kOutOfMemory);
    BSTR result = SysAllocStringLen(wide.data(), uint32_t(wide.size()));
    if (result == nullptr) throw Exception(kOutOfMemory);
    return result;
}

// A null BSTR converts to an empty string, because BstrView substitutes u"".
std::string BstrToUtf8(BSTR text) { return Utf16ToUtf8(BstrView(text)); }

TBstr::TBstr(std::u16string_view text)
{
    if (text.size() > kMaxBstrLength) throw Exception(kOutOfMemory);
    FText = SysAllocStringLen(text.data(), uint32_t(text.size()));
    if (FText == nullptr) throw Exception(kOutOfMemory);
}

// --- SAFEARRAY -----------------------------------------------------------------

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, int32_t lowerBound, uint32_t count)
{
    // Only byte arrays are made. Any other element type gives null, the same result as a failed
    // allocation.
    if (vt != VT_UI1) return nullptr;
    auto* array = static_cast<SAFEARRAY*>(std::calloc(1, sizeof(SAFEARRAY)));
    if (array == nullptr) return nullptr;
    // At least one byte is allocated, so pvData is never null, even for an empty array.
    array->pvData = std::calloc(count == 0 ? 1 : count, 1);
    if (array->pvData == nullptr) {
        std::free(array);
        return nullptr;
    }
    array->cDims = 1;
    array->cbElements = 1;
    // The bound is stored as {element count, lower bound}.
    array->rgsabound[0] = {count, lowerBound};
    return array;
}

HRESULT SafeArrayDestroy(SAFEARRAY* array)
{
    if (array == nullptr) return S_OK;
    // An array still accessed through SafeArrayAccessData cannot be freed. The caller keeps
    // ownership.
    if (array->cLocks > 0) return DISP_E_ARRAYISLOCKED;
    // Data flagged auto, static or embedded is not freed here; only the descriptor is. Arrays from
    // SafeArrayCreateVector come from calloc with no flags set, so both of their blocks are freed.
    if ((array->fFeatures & (FADF_AUTO | FADF_STATIC | FADF_EMBEDDED)) == 0) std::free(array->pvData);
    std::free(array);
    return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data)
{
    if (array == nullptr || data == nullptr) return E_INVALIDARG;
    // Each access must be paired with one SafeArrayUnaccessData, and the count blocks
    // SafeArrayDestroy until then.
    ++array->cLocks;
    *data = array->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array)
{
    if (array == nullptr) return E_INVALIDARG;
    // An unaccess without a matching access is refused instead of letting the count wrap.
    if (array->cLocks == 0) return E_UNEXPECTED;
    --array->cLocks;
    return S_OK;
}

uint32_t SafeArrayGetDim(const SAFEARRAY* array) { return array != nullptr ? array->cDims : 0; }

uint64_t SafeArrayElementCount(const SAFEARRAY* array)
{
    // Only one-dimensional arrays are made here; their bound sits inside the descriptor.
    if (array == nullptr || array->cDims != 1) return 0;
    return array->rgsabound[0].cElements;
}

HRESULT SafeArrayGetLBound(const SAFEARRAY* array, uint32_t dimension, int32_t* bound)
{
    if (array == nullptr || bound == nullptr) return E_INVALIDARG;
    if (array->cDims != 1 || dimension != 1) return DISP_E_BADINDEX;
    *bound = array->rgsabound[0].lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(const SAFEARRAY* array, uint32_t dimension, int32_t* bound)
{
    if (array == nullptr || bound == nullptr) return E_INVALIDARG;
    if (array->cDims != 1 || dimension != 1) return DISP_E_BADINDEX;
    *bound = int32_t(int64_t(array->rgsabound[0].lLbound) + int64_t(array->rgsabound[0].cElements) - 1);
    return S_OK;
}

HRESULT SafeArrayCopy(const SAFEARRAY* array, SAFEARRAY** copy)
{
    // The out pointer is set to null first, so every failure leaves *copy null. A null source
    // copies to null and succeeds.
    if (copy == nullptr) return E_INVALIDARG;
    *copy = nullptr;
    if (array == nullptr) return S_OK;
    // Only one-dimensional byte arrays, the only kind made here, can be copied.
    if (array->cDims != 1 || array->cbElements != 1) return E_INVALIDARG;
    // The copy keeps the source's lower bound but none of its feature flags, so it always owns its
    // data.
    SAFEARRAY* result = SafeArrayCreateVector(VT_UI1, array->rgsabound[0].lLbound, array->rgsabound[0].cElements);
    if (result == nullptr) return E_OUTOFMEMORY;
    if (array->rgsabound[0].cElements > 0)
        std::memcpy(result->pvData, array->pvData, array->rgsabound[0].cElements);
    *copy = result;
    return S_OK;
}

// --- VARIANT -----------------------------------------------------------------

void VariantInit(VARIANT* value)
{
    // Zeroing the whole union makes every pointer member read as null.
    std::memset(value, 0, sizeof *value);
    value->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* value)
{
    if (value == nullptr) return E_INVALIDARG;
    const VARTYPE vt = value->vt;
    // A by-reference value owns nothing, so its target is left alone.
    if ((vt & VT_BYREF) == 0) {
        if ((vt & VT_ARRAY) != 0) {
            const HRESULT hr = SafeArrayDestroy(value->parray);
            // If a locked array cannot be destroyed, the value is returned unchanged and still
            // owns the array.
            if (FAILED(hr)) return hr;
        } else if (vt == VT_BSTR) {
            SysFreeString(value->bstrVal);
        } else if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && value->punkVal != nullptr) {
            // IDispatch derives from IUnknown alone, so the two pointers are the same.
            value->punkVal->Release();
        }
    }
    VariantInit(value);
    return S_OK;
}

namespace {

// A copy of a value that is not by reference.
HRESULT CopyDirect(VARIANT* dest, const VARIANT& source)
{
    // This starts as a bitwise copy, and then the owned parts are replaced. Arrays and BSTRs are
    // duplicated and interfaces get one more reference. Scalars and by-reference values need
    // nothing more.
    VARIANT result = source;
    const VARTYPE vt = source.vt;
    if ((vt & VT_BYREF) == 0) {
        if ((vt & VT_ARRAY) != 0) {
            const HRESULT hr = SafeArrayCopy(source.parray, &result.parray);
            // Nothing has been written to dest yet, so a failed copy leaves it untouched.
            if (FAILED(hr)) return hr;
        } else if (vt == VT_BSTR && source.bstrVal != nullptr) {
            // The copy uses the prefix length instead of the terminator, so embedded zeros are
            // kept.
            result.bstrVal = SysAllocStringLen(source.bstrVal, SysStringLen(source.bstrVal));
            if (result.bstrVal == nullptr) return E_OUTOFMEMORY;
        } else if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && source.punkVal != nullptr) {
            source.punkVal->AddRef();
        }
    }
    *dest = result;
    return S_OK;
}

// The value a by-reference value points at, as a direct value that shares what it owns.
HRESULT Dereference(const VARIANT& source, VARIANT* direct)
{
    // direct starts empty, so an early failure leaves it as a harmless VT_EMPTY.
    VariantInit(direct);
    if ((source.vt & VT_BYREF) == 0) {
        *direct = source;
        return S_OK;
    }
    // byref is the pointer member that the whole union shares, so this one test covers every
    // pointed-to type.
    if (source.byref == nullptr) return E_INVALIDARG;
    const VARTYPE vt = VARTYPE(source.vt & ~VT_BYREF);
    if ((vt & VT_ARRAY) != 0) {
        // The array pointer is shared, not copied.
        direct->parray = *source.pparray;
    } else {
        switch (vt) {
        case VT_VARIANT:
            // A reference to a reference is not a value.
            if ((source.pvarVal->vt & VT_BYREF) != 0) return E_INVALIDARG;
            *direct = *source.pvarVal;
            return S_OK;
        // Each case reads through the pointer of matching width: one, two, four or eight bytes.
        // VT_BOOL is two bytes wide, like VT_I2.
        case VT_I1: case VT_UI1: direct->bVal = *source.pbVal; break;
        case VT_I2: case VT_UI2: case VT_BOOL: direct->iVal = *source.piVal; break;
        case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_ERROR: direct->lVal = *source.plVal; break;
        case VT_I8: case VT_UI8: direct->llVal = *source.pllVal; break;
        case VT_R4: direct->fltVal = *source.pfltVal; break;
        case VT_R8: direct->dblVal = *source.pdblVal; break;
        case VT_BSTR: direct->bstrVal = *source.pbstrVal; break;
        case VT_UNKNOWN: case VT_DISPATCH: direct->punkVal = *source.ppunkVal; break;
        default: return DISP_E_BADVARTYPE;
        }
    }
    // The reference flag is removed, so VT_BYREF | VT_I4 becomes a plain VT_I4.
    direct->vt = vt;
    return S_OK;
}

}  // namespace

HRESULT VariantCopy(VARIANT* dest, const VARIANT* source)
{
    if (dest == nullptr || source == nullptr) return E_INVALIDARG;
    // Copying onto itself would clear the source before it was read, so this case is skipped.
    if (dest == source) return S_OK;
    VARIANT result;
    const HRESULT hr = CopyDirect(&result, *source);
    if (FAILED(hr)) return hr;
    // dest is cleared only after the copy has succeeded, so on failure it keeps its old value.
    VariantClear(dest);
    *dest = result;
    return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* source)
{
    if (dest == nullptr || source == nullptr) return E_INVALIDARG;
    VARIANT direct;
    // The dereferenced value shares its BSTR, array or interface with the target. CopyDirect then
    // gives the result its own copy or reference.
    HRESULT hr = Dereference(*source, &direct);
    if (FAILED(hr)) return hr;
    VARIANT result;
    hr = CopyDirect(&result, direct);
    if (FAILED(hr)) return hr;
    // result is built before dest is cleared, so dest may be the same value as source.
    VariantClear(dest);
    *dest = result;
    return S_OK;
}

namespace {

// This bounds the chain ObjectValue → ChangeType → ToI4 or ToText → ObjectValue. Each object adds
// one to depth, and at 8 the conversion fails with a type mismatch.
constexpr int kMaxValueDepth = 8;  // objects whose value is an object, and so on

// A forward declaration is needed because ObjectValue and ChangeType call each other.
HRESULT ChangeType(VARIANT* result, const VARIANT& source, uint16_t flags, VARTYPE vt, int depth);

// The value member of an object, converted.
HRESULT ObjectValue(VARIANT* result, IUnknown* object, uint16_t flags, VARTYPE vt, int depth)
{
    // A null object, or one without IDispatch, gives an empty pointer and so a type mismatch.
    TComPtr<IDispatch> dispatch = QueryAs<IDispatch>(object, IID_IDispatch);
    if (!dispatch || depth >= kMaxValueDepth) return DISP_E_TYPEMISMATCH;
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    TVariant value;
    // Any failure of the property get is reported as a type mismatch, not as the object's own
    // error. value owns whatever Invoke returns and frees it on leaving.
    if (FAILED(dispatch->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, value.Ptr(), nullptr, nullptr)))
        return DISP_E_TYPEMISMATCH;
    return ChangeType(result, value.Value(), flags, vt, depth + 1);
}

std::string NumberText(double value)
{
    // NaN and the two infinities get fixed words.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
    // Whole values below 1e15 in magnitude print without a fraction, so 3.0 gives "3". Other
    // values use 15 significant digits: 0.1 gives "0.1", 1e20 gives "1E+20", and a VT_R4 0.1
    // widened to double gives "0.100000001490116".
    if (value == std::floor(value) && std::fabs(value) < 1e15) return Fmt("%.0f", value);
    return Fmt("%.15G", value);
}

// Digits of the text as a number: optional sign, digits with one optional point, an
// optional exponent; "&H" hexadecimal and "&O" octal. Blanks around it are allowed.
HRESULT ParseNumber(std::u16string_view text, double* number, bool* isWhole, int64_t* whole)
{
    // Only spaces and tabs are trimmed; any other blank makes the grammar below fail.
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == u' ' || text[b] == u'\t')) ++b;
    while (e > b && (text[e - 1] == u' ' || text[e - 1] == u'\t')) --e;
    std::string s;
    for (size_t i = b; i < e; ++i) {
        // Any non-ASCII unit fails, so narrowing each unit to char below is exact.
        if (text[i] > 0x7F) return DISP_E_TYPEMISMATCH;
        s += char(text[i]);
    }
    if (s.empty()) return DISP_E_TYPEMISMATCH;
    // &H and &O need at least one digit after them. "&H" alone falls through to the decimal path
    // and fails there for lack of digits.
    if (s.size() > 2 && s[0] == '&' && (s[1] == 'H' || s[1] == 'h' || s[1] == 'O' || s[1] == 'o')) {
        const int base = (s[1] == 'H' || s[1] == 'h') ? 16 : 8;
        uint64_t value = 0;
        // from_chars takes neither a sign nor a prefix here, so "&H-1" fails, and any trailing
        // text fails the end check. For example, "&O777" gives 511.
        const auto [end, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), value, base);
        if (ec == std::errc::result_out_of_range) return DISP_E_OVERFLOW;
        if (ec != std::errc() || end != s.data() + s.size()) return DISP_E_TYPEMISMATCH;
        // Values wider than 32 bits overflow, for example &H100000000.
        if (value > 0xFFFFFFFFull) return DISP_E_OVERFLOW;
        // Hexadecimal and octal forms are 32-bit patterns: &HFFFFFFFF is -1.
        *isWhole = true;
        *whole = int32_t(uint32_t(value));
        *number = double(*whole);
        return S_OK;
    }
    size_t i = 0;
    bool negative = false;
    // The sign is taken here and parsing starts after it, because from_chars rejects a leading
    // '+'. The value is negated at the end.
    if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
    const size_t start = i;
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    // ".", "+" and "e5" have no mantissa digits and fail.
    if (digits == 0) return DISP_E_TYPEMISMATCH;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exponentDigits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exponentDigits;
        // "1e" and "1e+" fail because the exponent has no digits.
        if (exponentDigits == 0) return DISP_E_TYPEMISMATCH;
    }
    // Anything left over fails, as in "12abc" or "1,000".
    if (i != s.size()) return DISP_E_TYPEMISMATCH;
    // The grammar is already checked, so from_chars only yields the value. Decimal text is never
    // marked whole, so "7" reaches ToI4 as 7.0 and goes through rounding.
    double value = 0;
    const auto [end, ec] = std::from_chars(s.data() + start, s.data() + s.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Out of range below (a large negative exponent) is zero; above, an overflow.
        const size_t ePos = s.find_first_of("eE");
        // ePos + 1 exists because an exponent was shown to have a digit. "1e-400" gives 0, while
        // "1e400" overflows.
        if (ePos == std::string::npos || s[ePos + 1] != '-') return DISP_E_OVERFLOW;
        value = 0;
    } else if (ec != std::errc() || end != s.data() + s.size()) {
        return DISP_E_TYPEMISMATCH;
    }
    *isWhole = false;
    *number = negative ? -value : value;
    return S_OK;
}

// A double rounded half to even, as a 32-bit integer.
HRESULT RoundToI4(double value, int32_t* result)
{
    // NaN has no integer form and counts as an overflow.
    if (std::isnan(value)) return DISP_E_OVERFLOW;
    double rounded = std::round(value);
    // std::round moves halves away from zero. For an exact half, the value is instead halved,
    // rounded and doubled, which lands on the even neighbour: 2.5 gives 2, 3.5 gives 4, and -2.5
    // gives -2.
    if (std::fabs(value - std::trunc(value)) == 0.5) rounded = 2.0 * std::round(value / 2.0);
    // The range is tested after rounding. 2147483647.4 gives 2147483647, but 2147483647.5 rounds
    // to 2147483648 and overflows.
    if (rounded < -2147483648.0 || rounded > 2147483647.0) return DISP_E_OVERFLOW;
    *result = int32_t(rounded);
    return S_OK;
}

HRESULT WholeToI4(int64_t value, int32_t* result)
{
    // The value is widened to 64 bits by callers so one range test covers signed and unsigned
    // sources.
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        return DISP_E_OVERFLOW;
    *result = int32_t(value);
    return S_OK;
}

HRESULT ToI4(const VARIANT& v, uint16_t flags, int32_t* result, int depth)
{
    switch (v.vt) {
    // Empty converts to 0.
    case VT_EMPTY: *result = 0; return S_OK;
    case VT_I1: *result = v.cVal; return S_OK;
    case VT_UI1: *result = v.bVal; return S_OK;
    case VT_I2: *result = v.iVal; return S_OK;
    case VT_UI2: *result = v.uiVal; return S_OK;
    // VARIANT_TRUE is -1 in the 16-bit field, so True becomes -1 and False becomes 0.
    case VT_BOOL: *result = v.boolVal; return S_OK;
    case VT_I4: case VT_INT: *result = v.lVal; return S_OK;
    // Unsigned values above 2147483647, such as 0x80000000, overflow.
    case VT_UI4: case VT_UINT: return WholeToI4(int64_t(v.ulVal), result);
    case VT_I8: return WholeToI4(v.llVal, result);
    // The value is tested before the cast, since values above the int64_t maximum would wrap to
    // negative.
    case VT_UI8: return v.ullVal > uint64_t(std::numeric_limits<int32_t>::max()) ? DISP_E_OVERFLOW : WholeToI4(int64_t(v.ullVal), result);
    case VT_R4: return RoundToI4(v.fltVal, result);
    case VT_R8: return RoundToI4(v.dblVal, result);
    case VT_BSTR: {
        double number = 0;
        bool isWhole = false;
        int64_t whole = 0;
        const HRESULT hr = ParseNumber(BstrView(v.bstrVal), &number, &isWhole, &whole);
        if (FAILED(hr)) return hr;
        // Hex and octal text is already a 32-bit pattern. Decimal text rounds half to even, so "
        // 2.5 " gives 2.
        return isWhole ? WholeToI4(whole, result) : RoundToI4(number, result);
    }
    case VT_UNKNOWN: case VT_DISPATCH: {
        VARIANT value;
        VariantInit(&value);
        // The target is VT_I4, so on success value is a plain VT_I4 that owns nothing and needs no
        // clearing.
        const HRESULT hr = ObjectValue(&value, v.punkVal, flags, VT_I4, depth);
        if (FAILED(hr)) return hr;
        *result = value.lVal;
        return S_OK;
    }
    default: return DISP_E_TYPEMISMATCH;
    }
}

HRESULT ToText(const VARIANT& v, uint16_t flags, VARIANT* result, int depth)
{
    std::string text;
    switch (v.vt) {
    // Empty gives an empty string. VT_NULL is not listed and so is a type mismatch.
    case VT_EMPTY: break;
    case VT_I1: text = std::to_string(v.cVal); break;
    case VT_UI1: text = std::to_string(v.bVal); break;
    case VT_I2: text = std::to_string(v.iVal); break;
    case VT_UI2: text = std::to_string(v.uiVal); break;
    case VT_I4: case VT_INT: text = std::to_string(v.lVal); break;
    case VT_UI4: case VT_UINT: text = std::to_string(v.ulVal); break;
    case VT_I8: text = std::to_string(v.llVal); break;
    case VT_UI8: text = std::to_string(v.ullVal); break;
    case VT_R4: text = NumberText(v.fltVal); break;
    case VT_R8: text = NumberText(v.dblVal); break;
    case VT_BOOL:
        // Without VARIANT_ALPHABOOL the raw 16-bit value is printed, which is "-1" or "0".
        if ((flags & VARIANT_ALPHABOOL) != 0)
            text = v.boolVal != 0 ? "True" : "False";
        else
            text = std::to_string(v.boolVal);
        break;
    // A string converts to a deep copy of itself.
    case VT_BSTR: return CopyDirect(result, v);
    case VT_UNKNOWN: case VT_DISPATCH: return ObjectValue(result, v.punkVal, flags, VT_BSTR, depth);
    default: return DISP_E_TYPEMISMATCH;
    }
    // This empty, non-null BSTR is the result for VT_EMPTY; any other text replaces it.
    BSTR bstr = SysAllocStringLen(nullptr, 0);
    if (!text.empty()) {
        SysFreeString(bstr);
        const std::u16string wide(text.begin(), text.end());  // digits, signs and letters only
        bstr = SysAllocStringLen(wide.data(), uint32_t(wide.size()));
    }
    // Either allocation may fail, and result is written only on success.
    if (bstr == nullptr) return E_OUTOFMEMORY;
    VariantInit(result);
    result->vt = VT_BSTR;
    result->bstrVal = bstr;
    return S_OK;
}

HRESULT ChangeType(VARIANT* result, const VARIANT& source, uint16_t flags, VARTYPE vt, int depth)
{
    VARIANT direct;
    // Every target sees the dereferenced value, so a reference to an integer converts like the
    // integer itself.
    HRESULT hr = Dereference(source, &direct);
    if (FAILED(hr)) return hr;
    switch (vt) {
    // VT_VARIANT gives a deep copy of the dereferenced value, unconverted.
    case VT_VARIANT: return CopyDirect(result, direct);
    case VT_BSTR: return ToText(direct, flags, result, depth);
    case VT_I4: {
        int32_t value = 0;
        hr = ToI4(direct, flags, &value, depth);
        if (FAILED(hr)) return hr;
        VariantInit(result);
        result->vt = VT_I4;
        result->lVal = value;
        return S_OK;
    }
    case VT_UNKNOWN:
        // Only interface values qualify. A dispatch pointer is handed out typed as VT_UNKNOWN,
        // with one new reference owned by result.
        if (direct.vt != VT_UNKNOWN && direct.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
        VariantInit(result);
        result->vt = VT_UNKNOWN;
        result->punkVal = direct.punkVal;
        if (result->punkVal != nullptr) result->punkVal->AddRef();
        return S_OK;
    // Any other target type is reported as a bad type, not as a mismatch.
    default: return DISP_E_BADVARTYPE;
    }
}

}  // namespace

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* source, uint16_t flags, VARTYPE vt)
{
    if (dest == nullptr || source == nullptr) return E_INVALIDARG;
    VARIANT result;
    VariantInit(&result);
    // result is built apart from dest, and dest is cleared only on success. So dest may equal
    // source, and a failure leaves dest unchanged.
    const HRESULT hr = ChangeType(&result, *source, flags, vt, 0);
    if (FAILED(hr)) return hr;
    VariantClear(dest);
    *dest = result;
    return S_OK;
}

std::string VarTypeName(VARTYPE vt)
{
    std::string name;
    // The array and reference flags are masked off to find the base name, then added back as
    // words. VT_ARRAY | VT_UI1 gives "Array of Byte".
    switch (vt & VT_TYPEMASK) {
    case VT_EMPTY: name = "Empty"; break;
    case VT_NULL: name = "Null"; break;
    case VT_I1: name = "Int8"; break;
    case VT_UI1: name = "Byte"; break;
    case VT_I2: name = "Int16"; break;
    case VT_UI2: name = "UInt16"; break;
    case VT_I4: case VT_INT: name = "Int32"; break;
    case VT_UI4: case VT_UINT: name = "UInt32"; break;
    case VT_I8: name = "Int64"; break;
    case VT_UI8: name = "UInt64"; break;
    case VT_R4: name = "Single"; break;
    case VT_R8: name = "Double"; break;
    case VT_BSTR: name = "String"; break;
    case VT_DISPATCH: name = "Dispatch"; break;
    case VT_ERROR: name = "Error"; break;
    case VT_BOOL: name = "Boolean"; break;
    case VT_VARIANT: name = "Variant"; break;
    case VT_UNKNOWN: name = "Unknown"; break;
    // Base types with no name show their number.
    default: name = Fmt("type %u", unsigned(vt & VT_TYPEMASK)); break;
    }
    if ((vt & VT_ARRAY) != 0) name = "Array of " + name;
    if ((vt & VT_BYREF) != 0) name += " reference";
    return name;
}

// --- Wrappers ----------------------------------------------------------------

TVariant::TVariant(const VARIANT& value)
{
    VariantInit(&FValue);
    // Every failing result from the copy is raised as the same out-of-memory exception.
    if (FAILED(VariantCopy(&FValue, &value))) throw Exception(kOutOfMemory);
}

TVariant TVariant::Text(std::string_view utf8)
{
    TVariant v;
    // Utf8ToBstr throws before the type is set, so on failure the wrapper is still VT_EMPTY.
    v.FValue.bstrVal = Utf8ToBstr(utf8);
    v.FValue.vt = VT_BSTR;
    return v;
}

TVariant TVariant::Text(std::u16string_view text)
{
    // TBstr owns the string until Detach hands it to the variant, which then frees it in its
    // destructor.
    TBstr bstr(text);
    TVariant v;
    v.FValue.bstrVal = bstr.Detach();
    v.FValue.vt = VT_BSTR;
    return v;
}

TVariant TVariant::Int(int32_t value)
{
    TVariant v;
    v.FValue.vt = VT_I4;
    v.FValue.lVal = value;
    return v;
}

TVariant TVariant::Bool(bool value)
{
    TVariant v;
    v.FValue.vt = VT_BOOL;
    // VARIANT_TRUE is stored instead of 1, so true reads as -1 through ToI4 and as "True" with
    // VARIANT_ALPHABOOL.
    v.FValue.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

TVariant TVariant::Double(double value)
{
    TVariant v;
    v.FValue.vt = VT_R8;
    v.FValue.dblVal = value;
    return v;
}

TVariant TVariant::Null()
{
    TVariant v;
    v.FValue.vt = VT_NULL;
    return v;
}

TVariant TVariant::Unknown(IUnknown* object)
{
    TVariant v;
    v.FValue.vt = VT_UNKNOWN;
    v.FValue.punkVal = object;
    // The wrapper releases through VariantClear when destroyed, so it takes a reference of its own
    // here.
    if (object != nullptr) object->AddRef();
    return v;
}

TVariant TVariant::Dispatch(IDispatch* object)
{
    TVariant v;
    v.FValue.vt = VT_DISPATCH;
    v.FValue.pdispVal = object;
    if (object != nullptr) object->AddRef();
    return v;
}

TVariant TVariant::Bytes(std::span<const uint8_t> bytes)
{
    // The size is checked before it is narrowed to the 32-bit element count.
    if (bytes.size() > std::numeric_limits<uint32_t>::max()) throw Exception(kOutOfMemory);
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, uint32_t(bytes.size()));
    if (array == nullptr) throw Exception(kOutOfMemory);
    // The copy is skipped for an empty span, whose data pointer may be null.
    if (!bytes.empty()) std::memcpy(array->pvData, bytes.data(), bytes.size());
    TVariant v;
    v.FValue.vt = VT_ARRAY | VT_UI1;
    v.FValue.parray = array;
    return v;
}

TVariant TVariant::RefTo(VARIANT* target)
{
    TVariant v;
    v.FValue.vt = VT_BYREF | VT_VARIANT;
    // This value does not own target: VariantClear skips by-reference values, so target is neither
    // copied nor freed and must outlive this value.
    v.FValue.pvarVal = target;
    return v;
}

TVariant TVariant::Adopt(VARIANT* value)
{
    TVariant v;
    // The whole value is moved bitwise. The source is then reset without freeing, so its string,
    // array or reference has exactly one owner.
    v.FValue = *value;
    VariantInit(value);
    return v;
}

std::span<const uint8_t> VariantBytes(const VARIANT& value)
{
    VARIANT direct;
    // Dereference shares instead of copying, so the span points into the array owned by value or
    // its target. It stays valid only while that array lives.
    if (FAILED(Dereference(value, &direct))) return {};
    if (direct.vt != (VT_ARRAY | VT_UI1) || direct.parray == nullptr) return {};
    const SAFEARRAY* array = direct.parray;
    // An array with more dimensions, wider elements or no data gives an empty span.
    if (array->cDims != 1 || array->cbElements != 1 || array->pvData == nullptr) return {};
    return {static_cast<const uint8_t*>(array->pvData), size_t(array->rgsabound[0].cElements)};
}

}  // namespace quillet
