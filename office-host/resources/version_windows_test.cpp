// The test executable links the version resource, so it reads its own.
#include "resources/tray_icon.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::wstring_view kProductName = L"Quelmar Veraduz Azirer";

// QVA_VERSION ("major.minor.patch") as the four numbers of a file version.
std::array<std::uint16_t, 4> expectedVersion() {
  // Starts as zeros, so parts missing from the text stay 0: "0.3.21" gives 0, 3, 21, 0.
  std::array<std::uint16_t, 4> parts{};
  std::string_view text = QVA_VERSION;
  for (std::size_t i = 0; i < parts.size() && !text.empty(); ++i) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parts[i]);
    // Stops at text that is not a number and at values above 65535, which do not fit a 16-bit
    // part.
    if (ec != std::errc{}) break;
    text.remove_prefix(std::size_t(end - text.data()));
    // Only a dot leads on to the next part, so "1.2.3-rc1" gives 1, 2, 3, 0.
    if (!text.empty() && text.front() == '.') text.remove_prefix(1);
    else break;
  }
  return parts;
}

// Widens char by char, which is right only for ASCII text such as a version number.
std::wstring widen(std::string_view s) { return std::wstring(s.begin(), s.end()); }

std::wstring dotted(const std::array<std::uint16_t, 4>& v) {
  return std::to_wstring(v[0]) + L"." + std::to_wstring(v[1]) + L"." + std::to_wstring(v[2]) + L"." +
         std::to_wstring(v[3]);
}

// Loads the version block of the running executable before each test. VerQueryValueW hands out
// pointers into block_, so they stay valid as long as the fixture does and block_ is not resized.
class OwnVersion : public ::testing::Test {
 protected:
  void SetUp() override {
    std::wstring path(MAX_PATH, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    ASSERT_GT(n, 0u);
    // A path that does not fit is cut off and reported with the full buffer size, so only a
    // smaller count means a complete path.
    ASSERT_LT(n, path.size());
    path.resize(n);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version resource, error " << GetLastError();
    block_.resize(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block_.data()));
  }

  std::wstring text(const wchar_t* name) {
    // The key joins language 0409 (US English) and code page 04b0, which is 1200 in decimal, the
    // same pair the translation test expects.
    std::wstring key = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
    void* value = nullptr;
    UINT chars = 0;
    // A missing string gives a visible marker, so a failed comparison shows what was wrong.
    if (!VerQueryValueW(block_.data(), key.c_str(), &value, &chars) || value == nullptr) return L"<missing>";
    // The reported length can include the terminating null, which is trimmed below, as it would
    // make every comparison with a literal fail.
    std::wstring s(static_cast<const wchar_t*>(value), chars);
    while (!s.empty() && s.back() == L'\0') s.pop_back();
    return s;
  }

  std::vector<std::uint8_t> block_;
};

TEST_F(OwnVersion, FixedFileVersionComesFromTheBuildVersion) {
  void* value = nullptr;
  UINT size = 0;
  ASSERT_TRUE(VerQueryValueW(block_.data(), L"\\", &value, &size));
  ASSERT_GE(size, sizeof(VS_FIXEDFILEINFO));
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(value);
  EXPECT_EQ(info->dwSignature, 0xFEEF04BDu);
  const auto v = expectedVersion();
  // Each DWORD packs two parts, the first in its high word: 0.3.21 is stored as 0x00000003 and
  // 0x00150000.
  EXPECT_EQ(HIWORD(info->dwFileVersionMS), v[0]);
  EXPECT_EQ(LOWORD(info->dwFileVersionMS), v[1]);
  EXPECT_EQ(HIWORD(info->dwFileVersionLS), v[2]);
  EXPECT_EQ(LOWORD(info->dwFileVersionLS), v[3]);
  EXPECT_EQ(info->dwProductVersionMS, info->dwFileVersionMS);
  EXPECT_EQ(info->dwProductVersionLS, info->dwFileVersionLS);
  EXPECT_EQ(info->dwFileType, DWORD(VFT_APP));
}

TEST(BuildVersion, ParsesIntoFourNumbers) {
  // Guards the helper above: "0.3.21" must not read as all zeros.
  const auto v = expectedVersion();
  EXPECT_EQ(dotted(v).rfind(widen(QVA_VERSION), 0), 0u) << "QVA_VERSION " << QVA_VERSION;
}

TEST_F(OwnVersion, StringTableNamesTheProduct) {
  EXPECT_EQ(text(L"FileVersion"), dotted(expectedVersion()));
  // ProductVersion keeps the version text as it is, while FileVersion is written out with four
  // numbers.
  EXPECT_EQ(text(L"ProductVersion"), widen(QVA_VERSION));
  EXPECT_EQ(text(L"FileDescription"), kProductName);
  EXPECT_EQ(text(L"ProductName"), kProductName);
  EXPECT_EQ(text(L"OriginalFilename"), L"quelmar-veraduz-azirer.exe");
  EXPECT_EQ(text(L"InternalName"), L"quelmar-veraduz-azirer");
  // Only the presence of these two is checked, not their wording.
  EXPECT_NE(text(L"CompanyName"), L"<missing>");
  EXPECT_NE(text(L"LegalCopyright"), L"<missing>");
}

TEST_F(OwnVersion, TranslationIsUsEnglishUnicode) {
  void* value = nullptr;
  UINT size = 0;
  ASSERT_TRUE(VerQueryValueW(block_.data(), L"\\VarFileInfo\\Translation", &value, &size));
  // One translation is two 16-bit words, the language and then the code page.
  ASSERT_GE(size, 4u);
  const auto* words = static_cast<const WORD*>(value);
  EXPECT_EQ(words[0], 0x0409);
  EXPECT_EQ(words[1], 1200);
}

// Width of an icon's colour bitmap.
int iconWidth(HICON icon) {
  // GetIconInfo creates new bitmaps that the caller has to delete, so both are released before
  // returning. A failed call or an icon without a colour bitmap gives -1, which matches no size.
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) return -1;
  BITMAP bm{};
  const int got = info.hbmColor ? GetObjectW(info.hbmColor, sizeof bm, &bm) : 0;
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
  return got ? bm.bmWidth : -1;
}

TEST(OwnIcon, ResourceOneLoadsAtSmallAndLargeSizes) {
  for (int size : {16, 32, 48}) {
    SCOPED_TRACE(size);
    // Loaded without LR_SHARED, so the icon belongs to the test and is destroyed at the end of
    // each round.
    auto icon = static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0));
    ASSERT_NE(icon, nullptr) << "error " << GetLastError();
    EXPECT_EQ(iconWidth(icon), size);
    DestroyIcon(icon);
  }
}

TEST(OwnIcon, EveryImageOfTheTrayIconIsAccepted) {
  for (int size : {256, 128, 64, 48, 32, 24, 16}) {
    SCOPED_TRACE(size);
    // Each size in the list exists in the file, so the fallback to another width is not used.
    const auto image = qva::iconImage(qva::trayIconICO, size);
    ASSERT_FALSE(image.empty());
    // The call takes a non-const pointer, hence the cast on the read-only icon data.
    HICON icon = CreateIconFromResourceEx(const_cast<PBYTE>(image.data()), DWORD(image.size()), TRUE,
                                          0x00030000, size, size, LR_DEFAULTCOLOR);
    ASSERT_NE(icon, nullptr) << "error " << GetLastError();
    EXPECT_EQ(iconWidth(icon), size);
    DestroyIcon(icon);
  }
}

}  // namespace
