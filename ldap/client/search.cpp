// Search (RFC 4511 section 4.5).
#include <array>
#include <vector>

#include "ldap/client/detail/conn_state.h"
#include "ldap/client/detail/describe.h"
#include "ldap/client/detail/requests.h"
#include "ldap/client/detail/responses.h"
#include "ldap/control/control.h"
#include "ldap/filter/filter.h"
#include "ldap/ldap.h"

namespace ldap {

namespace {

// With debugging on, labels and prints the response as a tree (which also
// checks it as labelling does).
Status debugOctets(const Conn& conn, std::string_view message) {
  if (!conn.Debug.On) return Ok{};
  auto packet = ber::DecodePacket(message);
  if (!packet) return unexpected(invalidPacket());
  return debugResponse(conn.Debug, **packet);
}

// The controls of a Search Result Done, read from its tree: the paging
// control's value arrives as octets that labelling expands.
std::vector<ControlPtr> doneControls(std::string_view message) {
  std::vector<ControlPtr> controls;
  auto packet = ber::DecodePacket(message);
  if (!packet) return controls;
  (void)addLDAPDescriptions(**packet);
  if ((*packet)->Children.size() == 3) {
    for (auto& control : (*packet)->Children[2]->Children) controls.push_back(DecodeControl(*control));
  }
  return controls;
}

// Reads the responses of one search into `outcome` until its done message.
asio::awaitable<void> readSearchResponses(Conn& conn, ResponseQueue& queue, uint64_t id,
                                          ClientSearchOutcome& outcome) {
  SearchResult& result = *outcome.Result;
  size_t held = 0;  // encoded entries kept so far
  for (;;) {
    conn.Debug.Printf("{}: waiting for response", id);
    // Often there already (an entry and its done arrive together): no frame for a wait.
    std::string response;
    if (!conn.tryReceiveOctets(queue, response)) response = co_await conn.receiveOctets(queue);
    conn.Debug.Printf("{}: got response of {} octets", id, response.size());
    if (response.empty()) {
      outcome.Result.reset();
      outcome.Err = Error::New(ResultNetwork, "ldap: could not retrieve message");
      co_return;
    }
    if (auto described = debugOctets(conn, response); !described) {
      outcome.Err = described.error();
      co_return;
    }
    // The reader checked the whole message already.
    auto message = ber::ReadElement(response);
    std::array<ber::Element, 3> parts;
    const size_t count = message ? message->Children(parts) : 0;
    if (count < 2) {
      outcome.Err = invalidPacket();
      co_return;
    }
    const ber::Element op = parts[1];
    switch (op.Tag()) {
      case ApplicationSearchResultEntry: {
        held += op.Content().size();
        if (conn.MaxSearchBytes() > 0 && held > conn.MaxSearchBytes()) {
          outcome.Result.reset();
          outcome.Overflowed = true;
          outcome.Err = Error::New(LDAPResultAdminLimitExceeded,
                                   fmt::format("ldap: search results exceed {} bytes",
                                               conn.MaxSearchBytes()));
          co_return;
        }
        auto entry = decodeSearchResultEntry(op);
        if (!entry) {
          outcome.Err = entry.error();
          co_return;
        }
        result.Entries.push_back(std::move(*entry));
        break;
      }
      case ApplicationSearchResultReference: {
        auto referral = decodeSearchResultReference(op);
        if (!referral) {
          outcome.Err = referral.error();
          co_return;
        }
        result.Referrals.push_back(std::move(*referral));
        break;
      }
      case ApplicationSearchResultDone: {
        auto done = resultOf(*message);
        if (done.Code != LDAPResultSuccess) {
          outcome.Err = Error::New(done.Code, done.Description);
          co_return;
        }
        if (count == 3) result.Controls = doneControls(response);
        conn.Debug.Printf("{}: returning", id);
        co_return;
      }
      default:
        break;  // intermediate responses and the like: not ours to read
    }
  }
}

}  // namespace

asio::awaitable<ClientSearchOutcome> Conn::Search(const SearchRequest& request) {
  // A filter the server compiled already is used as it is.
  std::shared_ptr<const SearchFilter> filter = request.CompiledFilter;
  if (!filter) {
    auto parsed = ParseFilter(request.Filter);
    if (!parsed) co_return ClientSearchOutcome{std::nullopt, parsed.error()};
    filter = std::make_shared<const SearchFilter>(std::move(*parsed));
  }
  uint64_t id = nextMessageID();
  if (Debug.On) {
    auto packet = newRequestEnvelope(id);
    if (auto op = encodeSearchRequest(request)) packet->AppendChild(*op);
    if (!request.Controls.empty()) packet->AppendChild(encodeControls(request.Controls));
    Debug.PrintPacket(*packet);
  }
  auto queue = co_await sendEncoded(id, encodeSearchMessage(id, request, *filter));
  if (!queue) co_return ClientSearchOutcome{std::nullopt, queue.error()};
  ClientSearchOutcome outcome{SearchResult{}, std::nullopt};
  auto watch = watchOperation();
  co_await readSearchResponses(*this, **queue, id, outcome);
  co_await finishMessage(id);
  if (outcome.Err && outcome.Err->ResultCode() == ResultNetwork && watchExpired(watch))
    outcome.Err = Error::New(ResultNetwork, "ldap: search timed out");
  // The rest of an oversized answer is still on its way: the stream goes with it.
  if (outcome.Overflowed) co_await Close();
  co_return outcome;
}

}  // namespace ldap
