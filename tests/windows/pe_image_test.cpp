// Reads the built Corvane Remote executable back and checks what the linker and the resource
// compiler put into it: the PE header fields Windows uses to decide how to load and run the
// program, and the manifest, version block and icon as the loader and the shell will see them.
//
// The executable under test is named by the CORVANE_AGENT_EXE environment variable.

#include <windows.h>
#include <winver.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Resource type ids, spelled out because the <winuser.h> RT_* macros follow the UNICODE
// setting and would not always yield the wide strings the W functions take.
constexpr WORD rtIcon = 3;
constexpr WORD rtGroupIcon = 14;
constexpr WORD rtVersion = 16;
constexpr WORD rtManifest = 24;

constexpr LANGID langUsEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
constexpr LANGID langNeutral = MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL);

constexpr std::array<std::uint8_t, 8> pngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Frees the module on every path out of a test, including a failed ASSERT.
class LoadedModule {
public:
    LoadedModule() = default;
    explicit LoadedModule(HMODULE handle) : handle_(handle) {}
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;
    LoadedModule(LoadedModule&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    LoadedModule& operator=(LoadedModule&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    ~LoadedModule() { reset(); }

    HMODULE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    void reset() {
        if (handle_ != nullptr) {
            FreeLibrary(handle_);
            handle_ = nullptr;
        }
    }

    HMODULE handle_ = nullptr;
};

std::optional<std::wstring> environmentVariable(const wchar_t* name) {
    const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
    if (needed == 0) {
        return std::nullopt;
    }
    std::wstring value(needed, L'\0');
    const DWORD written = GetEnvironmentVariableW(name, value.data(), needed);
    value.resize(written);
    return value;
}

std::vector<std::uint8_t> readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies a structure out of the file bytes; nullopt when the bytes end first, so a truncated
// or mangled image fails an assertion instead of reading past the buffer.
template <typename T>
std::optional<T> readAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
        return std::nullopt;
    }
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    const std::uint32_t low = le16(b, at);
    const std::uint32_t high = le16(b, at + 2);
    return low | high << 16;
}

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
           static_cast<std::uint32_t>(b[at + 2]) << 8 | static_cast<std::uint32_t>(b[at + 3]);
}

// The bytes of one resource, or an empty span. The language is a preference, not a filter:
// see ResourceLanguages.
std::span<const std::uint8_t> resourceBytes(HMODULE module, WORD type, LPCWSTR name,
                                            LANGID language) {
    HRSRC info = FindResourceExW(module, MAKEINTRESOURCEW(type), name, language);
    if (info == nullptr) {
        return {};
    }
    HGLOBAL loaded = LoadResource(module, info);
    const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (data == nullptr) {
        return {};
    }
    return {static_cast<const std::uint8_t*>(data), SizeofResource(module, info)};
}

// FindResourceExW falls back to other languages when the requested one is missing, so it
// cannot tell which language a resource was really compiled in; the enumeration can.
std::vector<LANGID> resourceLanguages(HMODULE module, WORD type, LPCWSTR name) {
    std::vector<LANGID> languages;
    EnumResourceLanguagesW(
        module, MAKEINTRESOURCEW(type), name,
        [](HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR param) -> BOOL {
            reinterpret_cast<std::vector<LANGID>*>(param)->push_back(language);
            return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&languages));
    return languages;
}

// Numeric names come back as "#<id>", the spelling the resource functions accept too.
std::vector<std::wstring> resourceNames(HMODULE module, WORD type) {
    std::vector<std::wstring> names;
    EnumResourceNamesW(
        module, MAKEINTRESOURCEW(type),
        [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) -> BOOL {
            auto* out = reinterpret_cast<std::vector<std::wstring>*>(param);
            if (IS_INTRESOURCE(name)) {
                out->push_back(L"#" + std::to_wstring(reinterpret_cast<ULONG_PTR>(name)));
            } else {
                out->emplace_back(name);
            }
            return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&names));
    return names;
}

// What the manifest lookups return; expected values are wrapped in it too, so that a failure
// prints both texts rather than the address of a literal.
using Text = std::optional<std::string>;

// Minimal tag lookups for the manifest: enough to pull one element's attributes or text out
// of a document we wrote ourselves, without bringing an XML parser into the test.
std::optional<std::string_view> startTag(std::string_view xml, std::string_view element,
                                         std::size_t from = 0) {
    const std::string open = "<" + std::string(element);
    for (std::size_t at = xml.find(open, from); at != std::string_view::npos;
         at = xml.find(open, at + 1)) {
        const std::size_t after = at + open.size();
        if (after < xml.size() &&
            std::string_view(" \t\r\n/>").find(xml[after]) != std::string_view::npos) {
            const std::size_t end = xml.find('>', after);
            if (end == std::string_view::npos) {
                return std::nullopt;
            }
            return xml.substr(at, end + 1 - at);
        }
    }
    return std::nullopt;
}

Text attribute(std::string_view tag, std::string_view name) {
    const std::string key = " " + std::string(name) + "=\"";
    const std::size_t at = tag.find(key);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t begin = at + key.size();
    const std::size_t end = tag.find('"', begin);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(tag.substr(begin, end - begin));
}

Text elementText(std::string_view xml, std::string_view element) {
    const auto tag = startTag(xml, element);
    if (!tag || tag->ends_with("/>")) {
        return std::nullopt;
    }
    const std::size_t begin = static_cast<std::size_t>(tag->data() - xml.data()) + tag->size();
    const std::size_t end = xml.find("</" + std::string(element) + ">", begin);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(xml.substr(begin, end - begin));
}

std::vector<std::string> allAttributes(std::string_view xml, std::string_view element,
                                       std::string_view name) {
    std::vector<std::string> values;
    std::size_t from = 0;
    while (const auto tag = startTag(xml, element, from)) {
        if (auto value = attribute(*tag, name)) {
            values.push_back(std::move(*value));
        }
        from = static_cast<std::size_t>(tag->data() - xml.data()) + tag->size();
    }
    return values;
}

std::string lowercase(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return text;
}

// The DLLs an image names in its import and delay-import directories, as written there;
// nullopt when the headers or a directory do not hold together.
struct ImportedDlls {
    std::vector<std::string> loadTime;
    std::vector<std::string> delayed;
};

std::optional<ImportedDlls> importedDlls(std::span<const std::uint8_t> bytes) {
    const auto dos = readAt<IMAGE_DOS_HEADER>(bytes, 0);
    if (!dos || dos->e_magic != IMAGE_DOS_SIGNATURE) {
        return std::nullopt;
    }
    const auto ntAt = static_cast<std::size_t>(dos->e_lfanew);
    const auto nt = readAt<IMAGE_NT_HEADERS64>(bytes, ntAt);
    if (!nt || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
        return std::nullopt;
    }
    std::vector<IMAGE_SECTION_HEADER> sections;
    const std::size_t sectionsAt =
        ntAt + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + nt->FileHeader.SizeOfOptionalHeader;
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
        const auto section =
            readAt<IMAGE_SECTION_HEADER>(bytes, sectionsAt + i * sizeof(IMAGE_SECTION_HEADER));
        if (!section) {
            return std::nullopt;
        }
        sections.push_back(*section);
    }
    const auto fileOffset = [&](DWORD rva) -> std::optional<std::size_t> {
        for (const IMAGE_SECTION_HEADER& section : sections) {
            const DWORD size = std::max(section.Misc.VirtualSize, section.SizeOfRawData);
            if (rva >= section.VirtualAddress && rva - section.VirtualAddress < size) {
                return std::size_t{section.PointerToRawData} + (rva - section.VirtualAddress);
            }
        }
        return std::nullopt;
    };
    const auto nameAt = [&](DWORD rva) -> std::optional<std::string> {
        const auto at = fileOffset(rva);
        if (!at || *at >= bytes.size()) {
            return std::nullopt;
        }
        const auto* begin = reinterpret_cast<const char*>(bytes.data() + *at);
        const auto* end = static_cast<const char*>(std::memchr(begin, 0, bytes.size() - *at));
        return end == nullptr ? std::nullopt : std::optional<std::string>(std::string(begin, end));
    };
    // Both directories are arrays of records ended by one of zeros; `Record` and where its
    // name lies differ.
    const auto readDirectory = [&]<class Record>(int entry, DWORD Record::*name,
                                                 std::vector<std::string>& out) {
        if (nt->OptionalHeader.NumberOfRvaAndSizes <= static_cast<DWORD>(entry)) {
            return true;
        }
        const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[entry];
        if (directory.VirtualAddress == 0) {
            return true;
        }
        const auto at = fileOffset(directory.VirtualAddress);
        if (!at) {
            return false;
        }
        for (std::size_t i = 0;; ++i) {
            const auto record = readAt<Record>(bytes, *at + i * sizeof(Record));
            if (!record) {
                return false;
            }
            if ((*record).*name == 0) {
                return true;
            }
            auto dll = nameAt((*record).*name);
            if (!dll) {
                return false;
            }
            out.push_back(std::move(*dll));
        }
    };
    ImportedDlls out;
    if (!readDirectory(IMAGE_DIRECTORY_ENTRY_IMPORT, &IMAGE_IMPORT_DESCRIPTOR::Name,
                       out.loadTime) ||
        !readDirectory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT, &IMAGE_DELAYLOAD_DESCRIPTOR::DllNameRVA,
                       out.delayed)) {
        return std::nullopt;
    }
    return out;
}

// Windows loads these from the system directory whatever folder a program starts from: the
// KnownDLLs of Windows 10 (HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs), and
// the API sets, which the loader resolves without a search. ntdll is always loaded already.
bool loadsOnlyFromSystem(const std::string& dll) {
    static constexpr std::string_view known[] = {
        "advapi32.dll", "clbcatq.dll",  "combase.dll", "comdlg32.dll", "coml2.dll",
        "difxapi.dll",  "gdi32.dll",    "gdiplus.dll", "imagehlp.dll", "imm32.dll",
        "kernel32.dll", "msctf.dll",    "msvcrt.dll",  "normaliz.dll", "nsi.dll",
        "ole32.dll",    "oleaut32.dll", "psapi.dll",   "rpcrt4.dll",   "sechost.dll",
        "setupapi.dll", "shcore.dll",   "shell32.dll", "shlwapi.dll",  "user32.dll",
        "wldap32.dll",  "ws2_32.dll",   "ntdll.dll",
    };
    const std::string name = lowercase(dll);
    return name.starts_with("api-ms-win-") || name.starts_with("ext-ms-win-") ||
           std::ranges::find(known, name) != std::end(known);
}

class PeImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto exe = environmentVariable(L"CORVANE_AGENT_EXE");
        ASSERT_TRUE(exe.has_value() && !exe->empty())
            << "CORVANE_AGENT_EXE is not set; point it at the built Corvane-Remote.exe";
        exe_ = *exe;
        ASSERT_TRUE(std::filesystem::is_regular_file(exe_))
            << "CORVANE_AGENT_EXE names no file: " << exe_.string();
        // As a data file the image is mapped for its resources only: none of its code runs
        // and its imports are not resolved.
        module_ = LoadedModule(LoadLibraryExW(
            exe_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
        ASSERT_TRUE(module_) << "cannot map " << exe_.string() << " for its resources, error "
                             << GetLastError();
    }

    std::filesystem::path exe_;
    LoadedModule module_;
};

// --- PE header ------------------------------------------------------------------------------

TEST_F(PeImageTest, HeaderDescribesA64BitGuiProgramForWindows7AndLater) {
    const std::vector<std::uint8_t> bytes = readWholeFile(exe_);
    const auto dos = readAt<IMAGE_DOS_HEADER>(bytes, 0);
    ASSERT_TRUE(dos.has_value()) << "file is shorter than a DOS header";
    ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
    const auto nt = readAt<IMAGE_NT_HEADERS64>(bytes, static_cast<std::size_t>(dos->e_lfanew));
    ASSERT_TRUE(nt.has_value()) << "NT headers run past the end of the file";
    ASSERT_EQ(nt->Signature, static_cast<DWORD>(IMAGE_NT_SIGNATURE));

    const IMAGE_FILE_HEADER& file = nt->FileHeader;
    const IMAGE_OPTIONAL_HEADER64& optional = nt->OptionalHeader;
    EXPECT_EQ(file.Machine, IMAGE_FILE_MACHINE_AMD64);
    ASSERT_EQ(optional.Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC) << "not a PE32+ optional header";
    EXPECT_EQ(optional.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);

    // 6.1 is Windows 7: the oldest version the program supports, and the version from which
    // the loader applies the manifest's compatibility section instead of guessing.
    EXPECT_EQ(optional.MajorOperatingSystemVersion, 6);
    EXPECT_EQ(optional.MinorOperatingSystemVersion, 1);
    EXPECT_EQ(optional.MajorSubsystemVersion, 6);
    EXPECT_EQ(optional.MinorSubsystemVersion, 1);

    struct Flag {
        WORD bit;
        const char* name;
    };
    constexpr Flag requiredFlags[] = {
        {IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA, "HIGH_ENTROPY_VA"},
        {IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE, "DYNAMIC_BASE"},
        {IMAGE_DLLCHARACTERISTICS_NX_COMPAT, "NX_COMPAT"},
        {IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE, "TERMINAL_SERVER_AWARE"},
    };
    for (const Flag& flag : requiredFlags) {
        EXPECT_TRUE((optional.DllCharacteristics & flag.bit) != 0)
            << "DllCharacteristics lacks " << flag.name;
    }

    // DYNAMIC_BASE is only a request: without relocations the loader cannot move the image,
    // so address-space randomisation would silently not happen.
    EXPECT_EQ(file.Characteristics & IMAGE_FILE_RELOCS_STRIPPED, 0);
    ASSERT_GT(optional.NumberOfRvaAndSizes, static_cast<DWORD>(IMAGE_DIRECTORY_ENTRY_BASERELOC));
    const IMAGE_DATA_DIRECTORY& relocations =
        optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC];
    EXPECT_NE(relocations.VirtualAddress, 0u);
    EXPECT_GT(relocations.Size, 0u);
}

// --- Imports --------------------------------------------------------------------------------

// A DLL outside the system's known ones is looked for first in the folder the program started
// from, on a first start the Downloads folder: a file planted there would run as the agent.
// The program ships no DLL of its own, so every name it imports must be one Windows takes from
// the system directory, and nothing is delay-loaded (the delay-load helper searches the same
// folders).
TEST_F(PeImageTest, ImportsOnlyDllsWindowsTakesFromTheSystemDirectory) {
    const std::optional<ImportedDlls> imports = importedDlls(readWholeFile(exe_));
    ASSERT_TRUE(imports) << "the import directories of " << exe_.string() << " do not read";
    // A reader that found nothing would pass anything.
    EXPECT_TRUE(std::ranges::any_of(imports->loadTime, [](const std::string& dll) {
        return lowercase(dll) == "kernel32.dll";
    }));
    for (const std::string& dll : imports->loadTime) {
        EXPECT_TRUE(loadsOnlyFromSystem(dll)) << "imports " << dll;
    }
    EXPECT_EQ(imports->delayed, std::vector<std::string>{});
}

// The same reader on this test program, which imports crypt32 and version like any program
// linked the ordinary way: what the test above would see if a binding went missing.
TEST(PeImageReader, SeesAnImportOutsideTheKnownDlls) {
    wchar_t self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    ASSERT_GT(length, 0u);
    const std::optional<ImportedDlls> imports =
        importedDlls(readWholeFile(std::filesystem::path(std::wstring(self, length))));
    ASSERT_TRUE(imports);
    std::vector<std::string> outside;
    for (const std::string& dll : imports->loadTime) {
        if (!loadsOnlyFromSystem(dll)) {
            outside.push_back(lowercase(dll));
        }
    }
    std::ranges::sort(outside);
    EXPECT_EQ(outside, (std::vector<std::string>{"crypt32.dll", "version.dll"}));
}

// --- Manifest -------------------------------------------------------------------------------

TEST_F(PeImageTest, ManifestIsUsEnglishResourceOne) {
    EXPECT_FALSE(
        resourceBytes(module_.get(), rtManifest, MAKEINTRESOURCEW(1), langUsEnglish).empty());
    EXPECT_EQ(resourceLanguages(module_.get(), rtManifest, MAKEINTRESOURCEW(1)),
              std::vector<LANGID>{langUsEnglish});
    // The loader reads only id 1 for an executable; a second manifest would be ignored.
    EXPECT_EQ(resourceNames(module_.get(), rtManifest), std::vector<std::wstring>{L"#1"});
}

TEST_F(PeImageTest, ManifestDeclaresDescriptionDpiCompatibilityAndPrivileges) {
    const auto bytes = resourceBytes(module_.get(), rtManifest, MAKEINTRESOURCEW(1), langUsEnglish);
    ASSERT_FALSE(bytes.empty()) << "no RT_MANIFEST 1 in US English";
    const std::string_view xml(reinterpret_cast<const char*>(bytes.data()), bytes.size());

    const auto assembly = startTag(xml, "assembly");
    ASSERT_TRUE(assembly.has_value());
    EXPECT_EQ(attribute(*assembly, "manifestVersion"), Text("1.0"));

    EXPECT_EQ(elementText(xml, "description"),
              Text("Control a PC you own from your browser, paired to your own Corvane account."));

    // Windows ignores a DPI setting whose namespace it does not recognise, and the program
    // then gets bitmap-stretched; so the namespace matters as much as the value.
    const auto dpi_aware = startTag(xml, "dpiAware");
    ASSERT_TRUE(dpi_aware.has_value()) << "no dpiAware element";
    EXPECT_EQ(attribute(*dpi_aware, "xmlns"),
              Text("http://schemas.microsoft.com/SMI/2005/WindowsSettings"));
    EXPECT_EQ(elementText(xml, "dpiAware"), Text("true"));
    const auto dpi_awareness = startTag(xml, "dpiAwareness");
    ASSERT_TRUE(dpi_awareness.has_value()) << "no dpiAwareness element";
    EXPECT_EQ(attribute(*dpi_awareness, "xmlns"),
              Text("http://schemas.microsoft.com/SMI/2016/WindowsSettings"));
    EXPECT_EQ(elementText(xml, "dpiAwareness"), Text("PerMonitorV2, system"));

    const auto level = startTag(xml, "requestedExecutionLevel");
    ASSERT_TRUE(level.has_value()) << "no requestedExecutionLevel element";
    EXPECT_EQ(attribute(*level, "level"), Text("asInvoker"));
    EXPECT_EQ(attribute(*level, "uiAccess"), Text("false"));

    std::vector<std::string> supported;
    for (std::string& id : allAttributes(xml, "supportedOS", "Id")) {
        supported.push_back(lowercase(std::move(id)));
    }
    struct Os {
        const char* name;
        const char* id;
    };
    constexpr Os supportedOs[] = {
        {"Windows 7", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"},
        {"Windows 8", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"},
        {"Windows 8.1", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}"},
        {"Windows 10", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"},
    };
    for (const Os& os : supportedOs) {
        EXPECT_TRUE(std::ranges::find(supported, os.id) != supported.end())
            << "manifest does not declare support for " << os.name << " " << os.id;
    }
}

// --- Version block --------------------------------------------------------------------------

class VersionInfoTest : public PeImageTest {
protected:
    void SetUp() override {
        PeImageTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(exe_.c_str(), &ignored);
        ASSERT_GT(size, 0u) << "no version information, error " << GetLastError();
        block_.resize(size);
        ASSERT_TRUE(GetFileVersionInfoW(exe_.c_str(), 0, size, block_.data()));
    }

    // The length counts bytes for binary values but characters for string values.
    struct Value {
        const void* data;
        UINT length;
    };

    // nullopt when the path does not exist in the block.
    std::optional<Value> query(const std::wstring& path) const {
        void* data = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(block_.data(), path.c_str(), &data, &length)) {
            return std::nullopt;
        }
        return Value{data, length};
    }

    std::vector<std::uint8_t> block_;
};

TEST_F(VersionInfoTest, IsUsEnglishResourceOne) {
    EXPECT_FALSE(
        resourceBytes(module_.get(), rtVersion, MAKEINTRESOURCEW(1), langUsEnglish).empty());
    EXPECT_EQ(resourceLanguages(module_.get(), rtVersion, MAKEINTRESOURCEW(1)),
              std::vector<LANGID>{langUsEnglish});
}

TEST_F(VersionInfoTest, FixedPartDescribesReleaseApplication) {
    const auto root = query(L"\\");
    ASSERT_TRUE(root.has_value());
    ASSERT_GE(root->length, sizeof(VS_FIXEDFILEINFO));
    VS_FIXEDFILEINFO fixed;
    std::memcpy(&fixed, root->data, sizeof fixed);

    EXPECT_EQ(fixed.dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed.dwFileVersionMS, 0x0001'0000u) << "file version is not 1.0.x.x";
    EXPECT_EQ(fixed.dwFileVersionLS, 0u) << "file version is not x.x.0.0";
    EXPECT_EQ(fixed.dwProductVersionMS, 0x0001'0000u) << "product version is not 1.0.x.x";
    EXPECT_EQ(fixed.dwProductVersionLS, 0u) << "product version is not x.x.0.0";
    EXPECT_EQ(fixed.dwFileFlagsMask, static_cast<DWORD>(VS_FFI_FILEFLAGSMASK));
    EXPECT_EQ(fixed.dwFileFlags, 0u) << "marked as debug, prerelease, patched or special";
    EXPECT_EQ(fixed.dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
    EXPECT_EQ(fixed.dwFileType, static_cast<DWORD>(VFT_APP));
    EXPECT_EQ(fixed.dwFileSubtype, 0u);
    EXPECT_EQ(fixed.dwFileDateMS, 0u);
    EXPECT_EQ(fixed.dwFileDateLS, 0u);
}

TEST_F(VersionInfoTest, TranslationIsUsEnglishUnicodeOnly) {
    // Explorer looks the strings up by the first translation listed, so it has to name the
    // one string table there is.
    const auto translation = query(L"\\VarFileInfo\\Translation");
    ASSERT_TRUE(translation.has_value());
    ASSERT_EQ(translation->length, 4u) << "expected exactly one language/code-page pair";
    const std::span pair(static_cast<const std::uint8_t*>(translation->data), 4);
    EXPECT_EQ(le16(pair, 0), 0x0409);
    EXPECT_EQ(le16(pair, 2), 0x04B0);
}

TEST_F(VersionInfoTest, StringTableHoldsEveryValueExactly) {
    struct Entry {
        const wchar_t* key;
        const wchar_t* value;
    };
    constexpr Entry strings[] = {
        {L"ProductName", L"Corvane Remote"},
        {L"FileDescription", L"Corvane Remote - control a PC you own from your browser"},
        {L"FileVersion", L"1.0.0.0"},
        {L"ProductVersion", L"1.0.0.0"},
        {L"InternalName", L"corvane-remote"},
        {L"OriginalFilename", L"Corvane-Remote.exe"},
        {L"CompanyName", L"Corvane"},
        {L"LegalCopyright", L"Copyright (C) 2026 Corvane"},
        // Present but empty, so that tools listing the standard keys find them all.
        {L"Comments", L""},
        {L"LegalTrademarks", L""},
        {L"PrivateBuild", L""},
        {L"SpecialBuild", L""},
    };
    for (const Entry& entry : strings) {
        SCOPED_TRACE(testing::Message() << "key " << entry.key);
        const auto raw = query(std::wstring(L"\\StringFileInfo\\040904B0\\") + entry.key);
        ASSERT_TRUE(raw.has_value()) << "missing from the 040904B0 string table";
        // The length may or may not count the terminator, and an empty value may have no
        // characters at all, so nothing past the length is read.
        const auto* chars = static_cast<const wchar_t*>(raw->data);
        const std::wstring value(chars, wcsnlen(chars, raw->length));
        EXPECT_EQ(value, entry.value);
    }
}

// --- Icon -----------------------------------------------------------------------------------

TEST_F(PeImageTest, AppIsTheOnlyIconGroupAndLanguageNeutral) {
    // The shell shows the first icon group of the image as the program's icon.
    const std::vector<std::wstring> groups = resourceNames(module_.get(), rtGroupIcon);
    ASSERT_FALSE(groups.empty()) << "no icon group";
    EXPECT_EQ(groups.front(), L"APP");
    EXPECT_EQ(groups.size(), 1u);

    EXPECT_FALSE(resourceBytes(module_.get(), rtGroupIcon, L"APP", langNeutral).empty());
    EXPECT_EQ(resourceLanguages(module_.get(), rtGroupIcon, L"APP"),
              std::vector<LANGID>{langNeutral});
}

TEST_F(PeImageTest, AppIconHoldsSevenRgbaPngImagesLargestFirst) {
    const auto group = resourceBytes(module_.get(), rtGroupIcon, L"APP", langNeutral);
    // GRPICONDIR: reserved, type (1 = icon), count; then 14-byte GRPICONDIRENTRY records.
    ASSERT_GE(group.size(), 6u);
    EXPECT_EQ(le16(group, 0), 0);
    EXPECT_EQ(le16(group, 2), 1);
    constexpr int sizes[] = {256, 128, 64, 48, 32, 24, 16};
    constexpr std::size_t entrySize = 14;
    ASSERT_EQ(le16(group, 4), std::size(sizes));
    ASSERT_GE(group.size(), 6 + std::size(sizes) * entrySize);

    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        const int size = sizes[i];
        SCOPED_TRACE(testing::Message() << "entry " << i << ", " << size << " px");
        const std::span<const std::uint8_t> entry = group.subspan(6 + i * entrySize, entrySize);
        // A 256-pixel dimension does not fit the byte and is stored as 0.
        EXPECT_EQ(entry[0], size % 256) << "width";
        EXPECT_EQ(entry[1], size % 256) << "height";
        EXPECT_EQ(le16(entry, 4), 1) << "planes";
        EXPECT_EQ(le16(entry, 6), 32) << "bits per pixel";
        const std::uint32_t declared_size = le32(entry, 8);
        const WORD icon_id = le16(entry, 12);

        const auto image =
            resourceBytes(module_.get(), rtIcon, MAKEINTRESOURCEW(icon_id), langNeutral);
        ASSERT_FALSE(image.empty()) << "RT_ICON " << icon_id << " is missing";
        EXPECT_EQ(image.size(), declared_size) << "group and image disagree on the size";

        // The image must be the PNG file itself, not a bitmap or a wrapped copy: signature,
        // then IHDR as the first chunk, and IEND as the last bytes.
        ASSERT_GE(image.size(), pngSignature.size() + 8 + 13 + 4 + 12);
        ASSERT_TRUE(std::ranges::equal(image.first(pngSignature.size()), pngSignature))
            << "RT_ICON " << icon_id << " is not stored as PNG";
        const auto ihdr = image.subspan(pngSignature.size());
        ASSERT_EQ(be32(ihdr, 0), 13u) << "IHDR length";
        ASSERT_TRUE(std::ranges::equal(ihdr.subspan(4, 4), std::string_view("IHDR")));
        EXPECT_EQ(be32(ihdr, 8), static_cast<std::uint32_t>(size)) << "PNG width";
        EXPECT_EQ(be32(ihdr, 12), static_cast<std::uint32_t>(size)) << "PNG height";
        EXPECT_EQ(ihdr[16], 8) << "PNG bit depth";
        EXPECT_EQ(ihdr[17], 6) << "PNG colour type (6 = RGBA)";
        // Zero length, the type, and the CRC of the type.
        constexpr std::array<std::uint8_t, 12> iend = {
            0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82,
        };
        EXPECT_TRUE(std::ranges::equal(image.last(iend.size()), iend))
            << "PNG data is truncated or has trailing bytes";
    }
}

}  // namespace
