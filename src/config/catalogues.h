// The two catalogues the shells show texts from, opened together by the server at start and shared by
// every session.
#pragma once

#include <memory>
#include <string>

#include "config/banner.h"
#include "config/catalogue.h"
#include "config/help.h"

namespace nurv::config {

struct Catalogues {
  banner::BannerCatalogue banners;
  help::HelpCatalogue help;

  // The files at banner_path and help_path (relative to the working directory unless absolute; an empty
  // help_path means help::kDefaultPath).
  static std::shared_ptr<const Catalogues> Open(const std::string& banner_path, const std::string& help_path,
                                                const CatalogueDiag& diag = nullptr);
  // The defaults, held in memory: no file is read or written.
  static std::shared_ptr<const Catalogues> Defaults();
};

}  // namespace nurv::config
