#pragma once
// The pairing QR code as a 512 × 512 two-colour PNG.
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kelm::web {

inline constexpr std::string_view kQrPrefix = "SORVENKELM1:";
inline constexpr int kQrImageSide = 512;

// The symbol at level M (smallest version, no level boost), a 4-module quiet zone, black on white.
Result<std::string> qrPng(std::string_view payload);

}  // namespace kelm::web
