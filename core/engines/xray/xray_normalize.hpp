#pragma once
// Normalisation of the outbounds the xray builders place: what must never run on the user's
// machine is taken out (local file options, reverse sections, switched-off certificate checks),
// keep-alive and a known certificate pin are added, the legacy fragment form of a direct
// outbound is rewritten and the IP family of name resolution is fixed. In-place edits that never
// fail; values of an unexpected kind are left alone.
#include <string_view>

#include "core/base/json/json.hpp"
#include "core/model/options.hpp"

namespace xray {

// Recursively removes members named masterKeyLog or ending in "file" but not "profile" (any
// case), and file-only entries of "certificates" arrays.
void strip_file_options(json::Value& value);
// An element of "certificates" stays when it is not an object or carries an inline certificate.
bool keeps_certificate_entry(const json::Value& entry);
// Recursively removes members named "reverse" (any case).
void strip_reverse(json::Value& value);
// Removes tlsSettings.allowInsecure and rewrites compact xdns resolver lists into object form.
void strip_insecure_tls(json::Value& stream);

// `pins` are the certificate pins of this build (pin key to digest).
void normalize_xray_outbound(json::Value& outbound, const options::PinMap& pins);
// Domain strategy of the server name (and of xhttp download hosts) for a proxy outbound.
void apply_ip_strategy(json::Value& outbound, options::IpMode mode);
void apply_download_strategy(json::Value& outbound, std::string_view strategy);
void set_domain_strategy(json::Value& outbound, std::string_view strategy, bool force);

}  // namespace xray
