#pragma once
// The catalogue part of the store: drafts, publishing, display names, short numbers, cards, the
// trash and the seeding of an empty workspace (catalog.cpp, seed.cpp).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "local/catalog.h"
#include "local/core.h"

namespace tw::local {

class CredentialsPart;

class CatalogPart {
 public:
  CatalogPart(StoreCore& core, CredentialsPart& credentials)
      : core(core), credentials(credentials) {}

  // ---- operations (see Store) ----
  Result<std::int64_t> Draft(const engine::Workflow& w);
  Status RenameWorkflow(const std::string& id, std::int64_t version, const std::string& previous,
                        const std::string& name);
  Status Publish(const std::string& id, std::int64_t version);
  Result<local::Revision> Revision(const std::string& ref, std::int64_t version);
  Result<std::vector<Card>> BoardCards();
  Result<std::vector<Card>> Cards();
  Result<std::vector<Card>> List();
  Result<Card> Get(const std::string& ref);
  Result<std::vector<std::string>> PublishedCode();
  Status DeleteWorkflow(const std::string& id, std::int64_t published, std::int64_t draft);
  Result<std::vector<TrashItem>> Trash();
  Status FinishTrash(const std::string& id, const std::string& trashedAt, bool purge);

  // ---- for the store and its other parts ----

  // Opening stage, the last one: the sample workflow for a workspace that never held one.
  Status seed();
  // Draft without advancing the counter; seeding uses it while the store opens.
  Result<std::int64_t> saveDraft(const engine::Workflow& w);
  // The deletions of a purge, inside the caller's transaction.
  Status purgeWorkflow(Tx& tx, const std::string& id);

 private:
  enum class CardView { Summary, Full, Board };
  // Card assembly under mu: every live workflow, or the one `ref` names.
  Result<std::vector<Card>> cardsLocked(CardView view, const std::string* ref);

  StoreCore& core;
  CredentialsPart& credentials;
  // Decoded revisions with their summaries, under mu: as stored, and with the display name the
  // workflow had when last listed. Revisions are never rewritten, so entries stay valid until a
  // purge; a full listing keeps only what it used.
  using RevisionKey = std::pair<std::string, std::int64_t>;
  struct CachedRevision {
    std::shared_ptr<const local::Revision> stored;
    std::optional<std::string> name;
    std::shared_ptr<const local::Revision> named;  // stored, when name is absent
  };
  std::map<RevisionKey, CachedRevision> revisionCache;
};

}  // namespace tw::local
