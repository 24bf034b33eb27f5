/*
 * Binds each settings member to its JSON name at compile time, so reading and writing need no code
 * per record. The sub-record tables come first because the Settings table takes them as template
 * arguments of fields::record; plain members go through fields::member. The killSwitchExceptions
 * entry alone names its own reader. The names are also the keys of the stored settings, so after
 * renaming one the old key is skipped as unknown and the member falls back to its default.
 */
#pragma once
// The field tables of the settings records. Each table drives its record's reader, its compact
// writer and its value form (desktop/model/settings.cpp); a member added here appears in all three.
// Table order is the order of the compact form; the names are the reader's record names.
#include "core/base/json/fields.hpp"
#include "core/model/options.hpp"
#include "desktop/model/settings_records.hpp"

namespace settings {

// Keeps the known LAN-VPN names in order, repetitions included, and drops every other element;
// only a value that is not an array fails.
json::Result<std::vector<LanVpnKind>> read_kill_switch_exceptions(json::Reader in);

// A change of remote or direct restarts the engine, one of autoSwitch or custom does not.
// settings_need_restart names the members it compares, so one added here is not compared by
// itself.
inline constexpr auto kDnsFields = fields::table(
    "DnsSettings", fields::member<&DnsSettings::remote>("remote"), fields::member<&DnsSettings::direct>("direct"),
    fields::member<&DnsSettings::autoSwitch>("autoSwitch"), fields::member<&DnsSettings::custom>("custom"));

// kind and proxyMode travel by name: PingMode::default_ is "default" in JSON, without the
// underscore C++ needs. A text outside the name list fails the whole settings read.
inline constexpr auto kPingFields = fields::table(
    "PingSettings", fields::member<&PingSettings::kind>("kind"), fields::member<&PingSettings::proxyMode>("proxyMode"),
    fields::member<&PingSettings::url>("url"), fields::member<&PingSettings::timeoutMs>("timeoutMs"));

// intervalHours is optional and written as null when unset, which stays distinct from 0. Reading
// starts from the defaults, so an object with only timeoutSecs set to 10 leaves autoUpdate true
// and tlsVersion at auto.
inline constexpr auto kSubscriptionFields =
    fields::table("SubscriptionSettings", fields::member<&SubscriptionSettings::autoUpdate>("autoUpdate"),
                  fields::member<&SubscriptionSettings::intervalHours>("intervalHours"),
                  fields::member<&SubscriptionSettings::timeoutSecs>("timeoutSecs"),
                  fields::member<&SubscriptionSettings::updateOnStart>("updateOnStart"),
                  fields::member<&SubscriptionSettings::pingOnStart>("pingOnStart"),
                  fields::member<&SubscriptionSettings::tlsVersion>("tlsVersion"),
                  fields::member<&SubscriptionSettings::httpVersion>("httpVersion"));

// A missing flag falls back to its own default, which is not the same for all: dropped, expiry and
// update start true, the other three false.
inline constexpr auto kNotifyFields = fields::table(
    "NotifySettings", fields::member<&NotifySettings::connected>("connected"),
    fields::member<&NotifySettings::disconnected>("disconnected"), fields::member<&NotifySettings::dropped>("dropped"),
    fields::member<&NotifySettings::subscription>("subscription"), fields::member<&NotifySettings::expiry>("expiry"),
    fields::member<&NotifySettings::update>("update"));

// sort is plain text, not an enumeration, so reading does not check it against a list of names.
// The record is called LocationView, but its key inside the settings object is "locations".
inline constexpr auto kLocationFields = fields::table("LocationView", fields::member<&LocationView::sort>("sort"),
                                                      fields::member<&LocationView::groupByCountry>("groupByCountry"),
                                                      fields::member<&LocationView::hideUnavailable>("hideUnavailable"),
                                                      fields::member<&LocationView::hideMultiplied>("hideMultiplied"),
                                                      fields::member<&LocationView::transports>("transports"));

// fromSubscription governs only the provider's domains: build_fragment_rule applies the provider's
// packet, length and interval parameters even when it is off.
inline constexpr auto kFragmentFields =
    fields::table("FragmentSettings", fields::member<&FragmentSettings::fromSubscription>("fromSubscription"),
                  fields::member<&FragmentSettings::custom>("custom"));

// A member of Settings without an entry here still compiles, but it is neither written nor read
// and so returns to its default at the next load. Moving an entry reorders the compact text, which
// is meant to match the declaration order; reading goes by key. An entry for a nested record must
// name that record's table as well as the member.
inline constexpr auto kSettingsFields = fields::table(
    "Settings", fields::member<&Settings::subscriptionUrl>("subscriptionUrl"),
    fields::member<&Settings::selected>("selected"), fields::member<&Settings::favorites>("favorites"),
    fields::member<&Settings::mode>("mode"), fields::record<&Settings::route, options::kRouteFields>("route"),
    fields::member<&Settings::split>("split"), fields::member<&Settings::splitApps>("splitApps"),
    fields::member<&Settings::socksPort>("socksPort"), fields::member<&Settings::httpPort>("httpPort"),
    fields::member<&Settings::allowLan>("allowLan"), fields::member<&Settings::lanPassword>("lanPassword"),
    fields::member<&Settings::autoConnect>("autoConnect"), fields::member<&Settings::startMinimized>("startMinimized"),
    fields::member<&Settings::closeToTray>("closeToTray"), fields::member<&Settings::language>("language"),
    fields::member<&Settings::theme>("theme"), fields::member<&Settings::accent>("accent"),
    fields::member<&Settings::accentColor>("accentColor"), fields::member<&Settings::sidebarCompact>("sidebarCompact"),
    fields::member<&Settings::sidebarWidth>("sidebarWidth"), fields::record<&Settings::dns, kDnsFields>("dns"),
    fields::record<&Settings::ping, kPingFields>("ping"),
    fields::record<&Settings::subscription, kSubscriptionFields>("subscription"),
    fields::member<&Settings::core>("core"), fields::member<&Settings::ipMode>("ipMode"),
    fields::record<&Settings::notifications, kNotifyFields>("notifications"),
    fields::member<&Settings::useService>("useService"), fields::member<&Settings::tunMtu>("tunMtu"),
    fields::member<&Settings::killSwitch>("killSwitch"),
    fields::member<&Settings::strictKillSwitch>("strictKillSwitch"),
    // Lenient: a kind this version does not know is dropped, not refused.
    fields::member<&Settings::killSwitchExceptions, read_kill_switch_exceptions>("killSwitchExceptions"),
    fields::member<&Settings::graphics>("graphics"), fields::record<&Settings::locations, kLocationFields>("locations"),
    fields::member<&Settings::advanced>("advanced"), fields::record<&Settings::fragment, kFragmentFields>("fragment"),
    fields::member<&Settings::soundEffects>("soundEffects"), fields::member<&Settings::gameMode>("gameMode"),
    fields::member<&Settings::hideIp>("hideIp"));

}  // namespace settings
