#pragma once
// Settings as the page saves them, with the given printer mappings and the drawer off, written
// to the settings folder the environment names.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/config_store.hpp"

namespace kp::test {

inline void write_mapped_settings(nlohmann::json mappings) {
    Config c;
    c.domainUrl = "http://elsewhere.invalid";
    c.key = "k";
    c.printerMappings = std::move(mappings);
    c.openDrawerAfterPrint = false;
    c.drawerPin = false;
    auto path = config_file_path();
    ASSERT_TRUE(path) << path.error();
    ASSERT_TRUE(write_config_file(*path, c));
}

}  // namespace kp::test
