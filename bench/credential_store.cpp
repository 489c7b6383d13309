// The credential figures of the store: loading the master key from an unlocked Secret Service
// (target: at most 5 ms; a private gnome-keyring-daemon is started for it), and listing 100
// credentials with their readiness (target: at most 2 ms), unlocked and with the key only in
// the vault.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "../tests/support/temp_dir.h"
#include "../tests/unit/local/store_peer.h"
#include "../tests/unit/platform/secret_service_daemon.h"
#include "local/store.h"
#include "platform/secret_service_vault.h"

namespace {

using namespace tw;
using namespace tw::local;

std::shared_ptr<Store> filledStore(const std::string& dir,
                                   std::shared_ptr<platform::CredentialVault> vault, int n) {
  auto store = OpenWithVault(dir, std::move(vault)).value();
  for (int i = 0; i < n; ++i) {
    std::string id = "cred-" + std::to_string(i);
    (void)store->EnsureCredential({id, "Credential " + std::to_string(i),
                                   "https://api" + std::to_string(i) + ".example.com",
                                   "Authorization", "bearer", "", ""});
    (void)store->SetCredential(id, "sk-" + std::to_string(i));
  }
  return store;
}

tw::testing::SecretServiceDaemon& daemon() {
  return tw::testing::sharedSecretService();
}

void BM_LoadMasterKeyFromSecretService(benchmark::State& state) {
  if (daemon().address().empty()) return state.SkipWithError("no gnome-keyring-daemon");
  tw::testing::TempDir dir;
  auto vault = std::make_shared<platform::SecretServiceVault>();
  auto store = filledStore(dir.path(), vault, 1);
  const std::string scope = StoreTestPeer::keys(*store).scope();
  // What a locked session pays for the key: one read from the service.
  for (auto _ : state) {
    auto key = vault->Read(scope, kMasterKeyAccount);
    if (!key || key->size() != 64) return state.SkipWithError("no master key");
    wipe(*key);
  }
}
BENCHMARK(BM_LoadMasterKeyFromSecretService)->Unit(benchmark::kMillisecond);

void BM_ListHundredUnlocked(benchmark::State& state) {
  tw::testing::TempDir dir;
  auto store = filledStore(dir.path(), std::make_shared<platform::MemoryVault>(), 100);
  (void)store->CredentialValue("cred-0");  // unlocks
  for (auto _ : state) {
    auto list = store->Credentials();
    if (!list || list->size() != 100) return state.SkipWithError("listing failed");
  }
}
BENCHMARK(BM_ListHundredUnlocked)->Unit(benchmark::kMillisecond);

void BM_ListHundredKeyInSecretService(benchmark::State& state) {
  if (daemon().address().empty()) return state.SkipWithError("no gnome-keyring-daemon");
  tw::testing::TempDir dir;
  auto vault = std::make_shared<platform::SecretServiceVault>();
  filledStore(dir.path(), vault, 100).reset();
  auto store = OpenWithVault(dir.path(), vault).value();  // locked session, key in the service
  for (auto _ : state) {
    auto list = store->Credentials();
    if (!list || list->size() != 100 || !(*list)[0].ready)
      return state.SkipWithError("listing failed");
  }
}
BENCHMARK(BM_ListHundredKeyInSecretService)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
