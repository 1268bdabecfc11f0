#pragma once

// Which product this setup program installs and which one is installed already, each as a
// ProductInfo record (edition, version, vendor). Installed products are asked through their
// "uninstall" programs: "--product-info" prints the product line of this generation; an older
// one answers "-v" with its version, from which the edition is derived. Nothing here throws;
// whatever cannot be told ends in the record values documented below.

#include <cstdint>
#include <map>
#include <string>

#include "files/resource.h"

enum ProductEdition : int32_t {
    AB_UNKNOWN = 0,     // a product is installed but its edition is not known
    AB_NONE = 1,        // no product installed
    AB_STANDALONE = 2,
    AB_ADVANCED = 3,
    AB_CLOUD = 4,       // this setup program's edition
    AB_QUILLON = 5,
};

enum ProductVendor : int32_t {
    VENDOR_NONE = 0,
    VENDOR_VELTRANO = 1,
    VENDOR_ORLENTA = 2,
    VENDOR_QUILLON = 3,
};

struct ProductInfo {
    int32_t edition = AB_UNKNOWN;
    int32_t major = 0;
    int32_t minor = 0;
    int32_t build = 0;
    int32_t vendor = VENDOR_NONE;
};

// The installed products found by CollectProductInfos: uninstall program path (as find printed
// it) to its record. An entry, once made, is never replaced.
using InstalledProductMap = std::map<std::string, ProductInfo>;
const InstalledProductMap& GetInstalledProductMap();

// This setup program's record: AB_CLOUD 25.5.40077 VENDOR_VELTRANO.
ProductInfo GetProductInfo();

// "<edition> <major>.<minor>.<build> <vendor>"; empty for an edition outside 0 to 5. A vendor
// outside 1 to 3 reads VENDOR_NONE.
std::string PrintProductInfo(const ProductInfo& info);

// The version as major.minor.build.0.
VersionInfo GetProductVersionInfo(const ProductInfo& info);

// What the uninstall program prints for "--product-info" (the line with its newline); empty
// when it fails or prints a usage text.
std::string QueryProductInfo(const std::string& path);

// The record of a product line; all zero when the edition text and three numbers cannot be
// read. Unknown edition or vendor texts read 0.
ProductInfo ParseProductInfo(const std::string& line);

// The record of the product the uninstall program belongs to: from the map when it is there,
// else asked of the program. AB_NONE 0.0.0 for an empty or not executable path; all zero when
// the program's answers tell nothing.
ProductInfo GetInstalledProductInfo(const std::string& path);

// Asks every "uninstall" file below the directory for its product line and enters each answer
// into the map.
void CollectProductInfos(const std::string& directory);
// Empties the map and collects it again: for a run that waited while another run installed or
// removed products, whose earlier answers no longer hold.
void RecollectProductInfos(const std::string& directory);
