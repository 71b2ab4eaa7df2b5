// Settings reader: the input becomes "./tlbexport.cfg" in a private temporary
// directory, and a few settings are read from it. The name before the first
// '=' of the input is looked up too, so that matching lines are reached.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/GlobalFunctions.h"

namespace {

std::string g_dir;

void RemoveDir() {
  if (g_dir.empty()) return;
  unlink((g_dir + "/tlbexport.cfg").c_str());
  rmdir(g_dir.c_str());
}

// The reader looks in the current directory, so the target moves into a
// directory of its own once. Corpus directories given to libFuzzer must
// therefore be absolute paths.
bool EnterPrivateDir() {
  static const bool entered = [] {
    char templ[] = "/tmp/tlb_fuzz_settings_XXXXXX";
    if (mkdtemp(templ) == nullptr) return false;
    g_dir = templ;
    std::atexit(RemoveDir);
    return chdir(templ) == 0;
  }();
  return entered;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!EnterPrivateDir()) std::abort();
  FILE* f = std::fopen("tlbexport.cfg", "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);

  const wchar_t kKey[] = L"Software\\quessorinc\\Sorrel\\Dravik\\General";
  std::wstring name;
  for (size_t i = 0; i < size && data[i] != '=' && data[i] != '\n'; ++i) name.push_back(data[i]);

  (void)ReadRegValue(0, kKey, name.c_str(), 17);
  (void)ReadRegValue(0, kKey, L"GroupMessages", 1);
  const std::wstring text = ReadRegStringValue(0, kKey, name.c_str(), L"default");
  // A value is one line piece at most, so never longer than the read buffer.
  if (text.size() > 4095) std::abort();
  (void)ReadRegStringValue(0, kKey, L"MDF Extension", L".mf4");
  return 0;
}
