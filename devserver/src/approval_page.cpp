// The device approval web page: shows the user code with an account choice
// and Approve / Deny buttons that post the decision. A decision is taken only
// from this server's own page: the post must come from this origin and carry
// the token of a page rendered for that code, and no other site may frame the
// page to trick a click.
#include <fmt/format.h>

#include "devserver/account_api.hpp"
#include "devserver/http_util.hpp"
#include "zelvane_core/text.hpp"

namespace devserver {
namespace {
using zelvane_core::text::html_escape;
using CodeStatus = AccountState::CodeStatus;

// The two decision paths serve both as button targets in approval_form and as routes in
// handle_approval_request, so a change here moves both ends together.
constexpr std::string_view k_page_path = "/device";
constexpr std::string_view k_approve_path = "/device/approve";
constexpr std::string_view k_deny_path = "/device/deny";

HttpReply page(int status, std::string_view title, const std::string& content) {
  HttpReply reply = HttpReply::html(status, fmt::format(R"(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>{0}</title>
<style>body{{font-family:sans-serif;max-width:32em;margin:3em auto}}code{{font-size:1.6em;letter-spacing:.1em}}</style>
</head>
<body>
<h1>{0}</h1>
{1}
</body>
</html>
)",
                                                        html_escape(title), content));
  reply.headers.emplace_back("X-Frame-Options", "DENY");
  reply.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
  reply.headers.emplace_back("Cache-Control", "no-store");
  return reply;
}

// True when the form was posted from a page of this server: by the Origin
// header, or by the Referer when a browser sends no Origin. A post with
// neither is refused.
bool from_own_page(const HttpRequest& request, const std::string& base_url) {
  // An Origin that is present settles the matter alone, so a post with "null" is refused even if
  // its Referer would match. The comparison is exact, so base_url must be written as browsers send
  // an origin, without a trailing slash.
  if (const auto origin = request.headers.find("origin"); origin != request.headers.end()) {
    return origin->second == base_url;
  }
  const std::string referer = request.header("referer");
  // The added slash ends the host and port: without it, a base URL ending in ":80" would also
  // match a page on port 8080. An empty Referer fails too.
  return referer.starts_with(base_url + "/");
}

HttpReply forbidden(std::string_view why) {
  return page(403, "Not approved", fmt::format("<p>{}</p>", html_escape(why)));
}

// The page for a code that cannot be decided (any more).
HttpReply not_pending(CodeStatus status) {
  switch (status) {
    case CodeStatus::approved: return page(409, "Already approved", "<p>This code has already been approved.</p>");
    case CodeStatus::denied: return page(409, "Already denied", "<p>This code has already been denied.</p>");
    case CodeStatus::expired: return page(410, "Code expired", "<p>This code has expired. Start the login again.</p>");
    // Pending can arrive here only from the last line of decide, since the other callers test for
    // it first; it then gets the same 404 as an unknown code.
    case CodeStatus::unknown:
    case CodeStatus::pending: break;
  }
  return page(404, "Unknown code", "<p>No login is waiting for this code. Check the code in your terminal.</p>");
}

// The form uses GET, so the typed code comes back to the same path as a query parameter and
// approval_form runs again with it.
HttpReply code_entry_form() {
  return page(200, "Device login",
              fmt::format(R"(<form method="get" action="{}">
<label>Code shown in your terminal: <input name="code" autofocus></label>
<button type="submit">Continue</button>
</form>)",
                          k_page_path));
}

std::string account_choice(const Config& config) {
  // With a single account there is nothing to choose, so a hidden field posts its id under the
  // same name as the select below. The email is what the user sees, the id is what decide looks
  // up.
  if (config.accounts.size() == 1) {
    return fmt::format(R"(<p>Account: {}</p><input type="hidden" name="account" value="{}">)",
                       html_escape(config.accounts.front().email), html_escape(config.accounts.front().id));
  }
  std::string options;
  for (const auto& account : config.accounts) {
    options += fmt::format(R"(<option value="{}">{}</option>)", html_escape(account.id), html_escape(account.email));
  }
  return fmt::format(R"(<p><label>Account: <select name="account">{}</select></label></p>)", options);
}

HttpReply approval_form(const HttpRequest& request, const ApiContext& context) {
  const auto query = http_util::query_of(request);
  const auto code = query.find("code");
  if (code == query.end() || code->second.empty()) return code_entry_form();
  const std::string user_code = AccountState::normalise_user_code(code->second);
  const auto status = context.accounts->user_code_status(user_code);
  if (status != CodeStatus::pending) return not_pending(status);
  if (context.services->config.accounts.empty()) return page(503, "No accounts", "<p>The server has no accounts.</p>");
  const std::string token = context.accounts->new_page_token(user_code);
  return page(200, "Approve device login",
              fmt::format(R"(<p>A device asks to sign in with this code:</p>
<p><code>{0}</code></p>
<form method="post" action="{1}">
<input type="hidden" name="user_code" value="{0}">
<input type="hidden" name="csrf_token" value="{4}">
{2}
<button type="submit" formaction="{1}">Approve</button>
<button type="submit" formaction="{3}">Deny</button>
</form>)",
                          html_escape(user_code), k_approve_path, account_choice(context.services->config), k_deny_path,
                          html_escape(token)));
}

HttpReply decide(const HttpRequest& request, const ApiContext& context, bool approve) {
  const auto form = http_util::parse_form(request.body);
  const auto code = form.find("user_code");
  if (code == form.end()) return page(400, "Missing code", "<p>The form carried no code.</p>");
  // A code that is unknown, decided or gone cannot change whoever asks: say so first.
  if (const auto status = context.accounts->user_code_status(code->second); status != CodeStatus::pending) {
    return not_pending(status);
  }
  // Origin and token are both required, and both are checked before the account is looked at or
  // anything is changed.
  if (!from_own_page(request, context.base_url)) {
    return forbidden("The decision was not sent from this server's approval page.");
  }
  const auto token = form.find("csrf_token");
  if (token == form.end() || !context.accounts->page_token_valid(code->second, token->second)) {
    return forbidden("This form has expired. Open the approval page again.");
  }
  // A denial needs no account, so the id stays empty and the lookup below is skipped.
  std::string account_id;
  if (approve) {
    const auto& accounts = context.services->config.accounts;
    const auto chosen = form.find("account");
    if (chosen != form.end()) {
      account_id = chosen->second;
    } else if (accounts.size() == 1) {
      account_id = accounts.front().id;
    }
    // The id comes from the browser and may name an account that isn't configured, so it is
    // checked here before the code is bound to it.
    if (context.services->config.find_account(account_id) == nullptr) {
      return page(400, "Unknown account", "<p>Choose one of the listed accounts.</p>");
    }
  }
  // The code may have changed since the first check, so the result is compared with what was
  // asked. If an approval gets back `denied`, for instance, it falls through to not_pending and
  // the user sees the 409 page "Already denied".
  const auto status = context.accounts->decide(code->second, approve, account_id);
  if (approve && status == CodeStatus::approved) {
    return page(200, "Device approved", "<p>You can close this window and return to your terminal.</p>");
  }
  if (!approve && status == CodeStatus::denied) {
    return page(200, "Device denied", "<p>The login was denied. You can close this window.</p>");
  }
  return not_pending(status);
}

}  // namespace

std::optional<HttpReply> handle_approval_request(const HttpRequest& request, const ApiContext& context) {
  const std::string path = request.path();
  if (path == k_page_path) {
    if (request.method != "GET") return page(405, "Method not allowed", "");
    return approval_form(request, context);
  }
  if (path == k_approve_path || path == k_deny_path) {
    if (request.method != "POST") return page(405, "Method not allowed", "");
    return decide(request, context, path == k_approve_path);
  }
  // Nothing means the path does not belong to this page; a known path with the wrong method is
  // answered here with 405.
  return std::nullopt;
}

}  // namespace devserver
