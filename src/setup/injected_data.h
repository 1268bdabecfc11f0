#pragma once

// Parameters written into a packages bundle after it was built: its last 4096 bytes may hold a
// block of "~"-separated URL-safe Base64 texts between the markers "DOVIRORUVEDEVEDE" and
// "VELTRANOENDINJ" (parameter 0 is the registration server address, the rest "name=value"
// settings). The block is outside the bundle's integrity check, since it is written later, so
// it is only ever read as data. Every failure is logged and means "no data"; nothing throws.

#include <cstdint>
#include <string>

// The size of the block at the end of the bundle, and its markers.
inline constexpr uint32_t kInjectedBlockSize = 4096;
inline constexpr char kInjectedStartMarker[] = "DOVIRORUVEDEVEDE";
inline constexpr char kInjectedEndMarker[] = "VELTRANOENDINJ";
// The text of an unfilled block, right after the start marker.
inline constexpr char kInjectedPlaceholder[] = "incipiens";

// Keeps the bundle whose block GetInjectedParameter reads (main passes the --packages-bundle
// value); null: no bundle. Only a call before the first GetInjectedParameter counts.
void SetInjectedDataBundle(const char* path);

// The bytes between the markers of the bundle's block; empty when there is no bundle, it cannot
// be read, is smaller than the block, or the block lacks a marker.
std::string LoadInjectedData(const char* bundlePath);

// Parameter number index of the data: the bytes after the index-th "~" up to the next one.
// Empty when the index is past the last "~", or when the data is empty or starts with the
// placeholder.
std::string InjectedParameter(const std::string& data, uint32_t index);

// InjectedParameter of the kept bundle's data, loaded at the first call (once per process).
std::string GetInjectedParameter(uint32_t index);

// The bytes of a URL-safe Base64 text, padding optional; empty when it is empty or malformed.
std::string Base64UrlDecode(const std::string& text);
