#include "config/catalogues.h"

#include "base/file.h"

namespace nurv::config {

std::shared_ptr<const Catalogues> Catalogues::Open(const std::string& config_dir, const std::string& help_path,
                                                   const CatalogueDiag& diag) {
  return std::make_shared<const Catalogues>(Catalogues{
      .banners = banner::BannerCatalogue::Open(file::Join(config_dir, banner::kFileName), banner::kKind, diag),
      .help = help::HelpCatalogue::Open(help_path, help::kKind, diag),
  });
}

std::shared_ptr<const Catalogues> Catalogues::Defaults() {
  return std::make_shared<const Catalogues>(Catalogues{
      .banners = banner::BannerCatalogue(banner::DefaultConfig()),
      .help = help::HelpCatalogue(help::DefaultConfig()),
  });
}

}  // namespace nurv::config
