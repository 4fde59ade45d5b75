// The tables of the service's database as the migration creates them. The
// stores write their statements with these names, so migration and queries
// agree on one layout.
#pragma once

#include <span>
#include <string_view>

namespace pf::db {

struct Column {
  std::string_view name;
  std::string_view type;  // "integer", "text" or "datetime"
  bool primary = false;   // integer primary key, assigned in increasing order
};

struct Index {
  std::string_view name;
  std::string_view column;
  bool unique = false;
};

struct Table {
  std::string_view name;
  std::span<const Column> columns;  // in field order, the row header first
  std::span<const Index> indexes;
};

// Every row carries this column; set means soft-deleted.
inline constexpr std::string_view kDeletedAt = "deleted_at";
// The condition that selects live rows.
inline constexpr std::string_view kLive = "deleted_at IS NULL";

inline constexpr Column kSSHItemColumns[] = {
    {"id", "integer", true}, {"created_at", "datetime"}, {"updated_at", "datetime"}, {"deleted_at", "datetime"},
    {"user_id", "text"},     {"user", "text"},           {"value", "text"},          {"s_type", "text"},
    {"server_ip", "text"},   {"server_port", "integer"},
};
inline constexpr Index kSSHItemIndexes[] = {{"idx_ssh_items_deleted_at", "deleted_at"}};
inline constexpr Table kSSHItems{"ssh_items", kSSHItemColumns, kSSHItemIndexes};

inline constexpr Column kPreferenceColumns[] = {
    {"id", "integer", true}, {"created_at", "datetime"}, {"updated_at", "datetime"}, {"deleted_at", "datetime"},
    {"user_id", "text"},     {"sort_field", "text"},     {"sort_order", "text"},
};
inline constexpr Index kPreferenceIndexes[] = {
    {"idx_forward_list_preferences_deleted_at", "deleted_at"},
    {"idx_forward_list_preferences_user_id", "user_id", true},
};
inline constexpr Table kForwardListPreferences{"forward_list_preferences", kPreferenceColumns, kPreferenceIndexes};

// In migration order.
inline constexpr const Table* kTables[] = {&kSSHItems, &kForwardListPreferences};

}  // namespace pf::db
