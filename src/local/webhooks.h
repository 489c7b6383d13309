#pragma once
// The webhooks part of the store: webhook keys, secrets, pauses and deliveries (webhooks.cpp).
// Not built yet: the tables exist (the schema is the file format) and cards read whether a
// workflow has a key and whether it is paused; nothing writes them.
#include "local/core.h"

namespace tw::local {

class WebhooksPart {
 public:
  explicit WebhooksPart(StoreCore& core) : core(core) {}

 private:
  StoreCore& core;  // for the operations to come
};

}  // namespace tw::local
