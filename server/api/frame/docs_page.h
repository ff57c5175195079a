// The API documentation page: one self-contained HTML file (inline script
// and style, nothing from the internet) that reads the OpenAPI document and
// lists the operations with their parameters and schemas.
#pragma once

#include <string>
#include <string_view>

namespace vc::api {

std::string docs_page(std::string_view title, std::string_view document_url);

}  // namespace vc::api
