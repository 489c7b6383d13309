// The workspace store as the agent interface's store.
#include "agent/agent_store.h"

#include "local/store.h"

namespace tw::agent {

namespace {

Error closedError() {
  return ErrConflict.detail("工作区已关闭");
}

class Workspace final : public Store {
 public:
  explicit Workspace(std::function<std::shared_ptr<local::Store>()> current)
      : current_(std::move(current)) {}

  Result<std::vector<local::Credential>> Credentials() override {
    auto s = TRY(open());
    return s->Credentials();
  }
  Result<std::int64_t> Draft(const engine::Workflow& w) override {
    auto s = TRY(open());
    return s->Draft(w);
  }
  Result<local::Credential> EnsureCredential(const local::CredentialSpec& spec) override {
    auto s = TRY(open());
    return s->EnsureCredential(spec);
  }
  Result<json::RawJson> Get(const std::string& ref) override {
    auto s = TRY(open());
    auto card = TRY(s->Get(ref));
    return json::RawJson{json::encode(card)};
  }
  Result<json::RawJson> List() override {
    auto s = TRY(open());
    auto cards = TRY(s->List());
    return json::RawJson{json::encode(cards)};
  }
  Result<local::Revision> Revision(const std::string& ref, std::int64_t version) override {
    auto s = TRY(open());
    return s->Revision(ref, version);
  }
  bool WorkspaceUnlocked() override {
    auto s = current_();
    return s && s->WorkspaceUnlocked();
  }
  Result<std::vector<local::WorkflowTool>> WorkflowTools() override {
    auto s = TRY(open());
    return s->WorkflowTools();
  }
  Result<local::ToolRun> StartWorkflowTool(
      const std::string& flow, std::int64_t version, const TokenDigest& caller,
      const std::map<std::string, json::RawJson>& args) override {
    auto s = TRY(open());
    return s->StartWorkflowTool(flow, version, caller, args);
  }
  Result<local::ToolRun> WorkflowToolRun(const std::string& runId,
                                         const TokenDigest& caller) override {
    auto s = TRY(open());
    return s->WorkflowToolRun(runId, caller);
  }
  void AwaitRunEnd(const std::string& runId,
                   std::chrono::steady_clock::time_point deadline) override {
    if (auto s = current_()) s->AwaitRunEnd(runId, deadline);
  }

 private:
  Result<std::shared_ptr<local::Store>> open() {
    auto s = current_();
    if (!s) return fail(closedError());
    return s;
  }
  std::function<std::shared_ptr<local::Store>()> current_;
};

}  // namespace

std::shared_ptr<Store> WorkspaceStore(std::function<std::shared_ptr<local::Store>()> current) {
  return std::make_shared<Workspace>(std::move(current));
}

}  // namespace tw::agent
