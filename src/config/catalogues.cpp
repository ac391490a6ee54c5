#include "config/catalogues.h"

namespace nurv::config {

std::shared_ptr<const Catalogues> Catalogues::Open(const std::string& banner_path, const std::string& help_path,
                                                   const CatalogueDiag& diag) {
  return std::make_shared<const Catalogues>(Catalogues{
      .banners = banner::BannerCatalogue::Open(banner_path, banner::kKind, diag),
      .help = help::HelpCatalogue::Open(help_path.empty() ? std::string(help::kDefaultPath) : help_path,
                                        help::kKind, diag),
  });
}

std::shared_ptr<const Catalogues> Catalogues::Defaults() {
  return std::make_shared<const Catalogues>(Catalogues{
      .banners = banner::BannerCatalogue(banner::DefaultConfig()),
      .help = help::HelpCatalogue(help::DefaultConfig()),
  });
}

}  // namespace nurv::config
