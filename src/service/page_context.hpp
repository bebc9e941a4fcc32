#pragma once
// What every page handler holds: references to what start-up built, plus the two file servers.
// Copied into each handler at registration and never changed; everything it refers to is safe
// for concurrent use.
//
// Database and Redis operations are never cancelled and carry no deadline, so there is no
// context object to pass: a handler's statements run to their end even when the client leaves.

#include <string>

#include "http/address_set.hpp"
#include "http/handler.hpp"
#include "service/types.hpp"
#include "service/upload_metrics.hpp"

namespace tavo::pg {
class Database;
}
namespace tavo::redis {
class Client;
}
#include "html/template_set.hpp"

namespace tavo::html {
class TemplateCache;
}
namespace tavo::media {
class DimensionsCache;
}

namespace tavo::service {

class ResultBoard;

struct PageContext {
  const service::Config* Config = nullptr;
  const http::AddressSet* TrustedProxies = nullptr;  // peers whose identity headers count
  redis::Client* Redis = nullptr;
  pg::Database* Database = nullptr;
  http::Handler Images;                            // the image file server over TargetFolder
  http::Handler AssetServer;                       // the asset file server over the home's assets/
  std::string TemplateFolder = "templates";        // where the page templates are (service/home.hpp)
  html::TemplateCache* Templates = nullptr;        // prepared template sets, re-checked at every render
  const html::Globals* TemplateGlobals = nullptr;  // names every page sees beside its record
  media::DimensionsCache* ImageFiles = nullptr;    // the processed files' sizes, re-checked at every render
  UploadMetrics Uploads;                           // what the upload endpoint counts
  ResultBoard* Results = nullptr;                  // the instance's one result subscription; null: one per upload
};

}  // namespace tavo::service
