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

// Takes one search's responses off its queue until a done message, a failure or the end of the
// queue, filling outcome in place. Result must be engaged on entry, because it is dereferenced at
// once. Entries and referrals gathered before a decoding error or an unsuccessful done message
// stay in Result beside Err; an ended queue and an overflow clear it.
asio::awaitable<void> Conn::readSearchResponses(ResponseQueue& queue, uint64_t id,
                                                ClientSearchOutcome& outcome) {
  SearchResult& result = *outcome.Result;
  size_t held = 0;  // encoded entries kept so far
  for (;;) {
    Debug.Printf("{}: waiting for response", id);
    // Often there already (an entry and its done arrive together): no frame for a wait.
    received response;
    if (!tryReceive(queue, response)) response = co_await receive(queue);
    const std::string_view octets = response.message.Encoding();
    Debug.Printf("{}: got response of {} octets", id, octets.size());
    if (response.ended()) {
      // The local result refers into this optional, so nothing may use it after the reset; the
      // same holds for the overflow case below.
      outcome.Result.reset();
      outcome.Err = Error::New(ResultNetwork, "ldap: could not retrieve message");
      co_return;
    }
    if (auto described = debugResponse(Debug, octets); !described) {
      outcome.Err = described.error();
      co_return;
    }
    std::array<ber::Element, 3> parts;
    const size_t count = response.message.Children(parts);
    // The parts are the message ID, the operation and optional controls, so with fewer than two
    // there is no operation to read.
    if (count < 2) {
      outcome.Err = invalidPacket();
      co_return;
    }
    const ber::Element op = parts[1];
    switch (op.Tag()) {
      case ApplicationSearchResultEntry: {
        // The size is added before the entry is decoded, so the entry that crosses the limit is
        // never decoded or stored. With a limit of 1000, entries of 600 and 400 octets pass and
        // one further octet fails. A limit of 0 turns the check off, and referrals are not
        // counted.
        held += op.Content().size();
        if (maxSearchBytes_ > 0 && held > maxSearchBytes_) {
          outcome.Result.reset();
          outcome.Overflowed = true;
          outcome.Err = Error::New(LDAPResultAdminLimitExceeded,
                                   fmt::format("ldap: search results exceed {} bytes", maxSearchBytes_));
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
        auto done = resultOf(response.message);
        // The server's own code and text become the error, and the controls of such a done message
        // are not read.
        if (done.Code != LDAPResultSuccess) {
          outcome.Err = Error::New(done.Code, done.Description);
          co_return;
        }
        if (count == 3) {
          // A paging control that cannot be read makes the whole response malformed.
          auto controls = DecodeControls(parts[2]);
          if (!controls) {
            outcome.Err = invalidPacket();
            co_return;
          }
          result.Controls = std::move(*controls);
        }
        Debug.Printf("{}: returning", id);
        co_return;
      }
      default:
        break;  // intermediate responses and the like: not ours to read
    }
  }
}

asio::awaitable<ClientSearchOutcome> Conn::Search(const SearchRequest& request) {
  return onExecutor(search(request));
}

asio::awaitable<ClientSearchOutcome> Conn::search(const SearchRequest& request) {
  // A filter the server compiled already is used as it is.
  std::shared_ptr<const SearchFilter> filter = request.CompiledFilter;
  // Parsing comes before an ID is taken or anything is sent, so a bad filter ends here without a
  // request.
  if (!filter) {
    auto parsed = ParseFilter(request.Filter);
    if (!parsed) co_return ClientSearchOutcome{std::nullopt, parsed.error()};
    filter = std::make_shared<const SearchFilter>(std::move(*parsed));
  }
  uint64_t id = nextMessageID();
  // This packet exists for the debug output alone; the message that is sent is encoded separately
  // below.
  if (Debug.On) {
    auto packet = newRequestEnvelope(id);
    if (auto op = encodeSearchRequest(request)) packet->AppendChild(*op);
    if (!request.Controls.empty()) packet->AppendChild(encodeControls(request.Controls));
    debugRequest(Debug, *packet);
  }
  auto watch = watchOperation();
  auto queue = send(id, encodeSearchMessage(id, request, *filter));
  if (!queue) co_return ClientSearchOutcome{std::nullopt, queue.error()};
  ClientSearchOutcome outcome{SearchResult{}, std::nullopt};
  co_await readSearchResponses(**queue, id, outcome);
  // Reached however the reading ended, so an ID whose send succeeded is dropped before the outcome
  // is returned.
  forget(id);
  // Only a network error is reworded as a timeout. A result code sent by the server, or the
  // overflow error, is kept even if the watch has expired by now.
  if (outcome.Err && outcome.Err->ResultCode() == ResultNetwork && watch.expired())
    outcome.Err = Error::New(ResultNetwork, "ldap: search timed out");
  // The rest of an oversized answer is still on its way: the stream goes with it.
  if (outcome.Overflowed) co_await close();
  co_return outcome;
}

}  // namespace ldap
