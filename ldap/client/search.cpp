// Search (RFC 4511 section 4.5).
#include "ldap/client/detail/conn_state.h"
#include "ldap/client/detail/describe.h"
#include "ldap/client/detail/requests.h"
#include "ldap/client/detail/responses.h"
#include "ldap/control/control.h"
#include "ldap/ldap.h"

namespace ldap {

namespace {

// Reads the responses of one search into `outcome` until its done message.
asio::awaitable<void> readSearchResponses(Conn& conn, ResponseQueue& queue, uint64_t id,
                                          ClientSearchOutcome& outcome) {
  SearchResult& result = *outcome.Result;
  size_t held = 0;  // encoded entries kept so far
  for (;;) {
    conn.Debug.Printf("{}: waiting for response", id);
    ber::PacketPtr response = co_await conn.receiveMessage(queue);
    conn.Debug.Printf("{}: got response {}", id, fmt::ptr(response.get()));
    if (!response) {
      outcome.Result.reset();
      outcome.Err = Error::New(ResultNetwork, "ldap: could not retrieve message");
      co_return;
    }
    if (auto described = debugResponse(conn.Debug, *response); !described) {
      outcome.Err = described.error();
      co_return;
    }
    const ber::Packet* op = childAt(*response, 1);
    if (op == nullptr) {
      outcome.Err = invalidPacket();
      co_return;
    }
    switch (op->Tag) {
      case ApplicationSearchResultEntry: {
        held += op->Data.size();
        if (conn.MaxSearchBytes() > 0 && held > conn.MaxSearchBytes()) {
          outcome.Result.reset();
          outcome.Overflowed = true;
          outcome.Err = Error::New(LDAPResultAdminLimitExceeded,
                                   fmt::format("ldap: search results exceed {} bytes",
                                               conn.MaxSearchBytes()));
          co_return;
        }
        auto entry = decodeSearchResultEntry(*op);
        if (!entry) {
          outcome.Err = entry.error();
          co_return;
        }
        result.Entries.push_back(std::move(*entry));
        break;
      }
      case ApplicationSearchResultReference: {
        auto referral = decodeSearchResultReference(*op);
        if (!referral) {
          outcome.Err = referral.error();
          co_return;
        }
        result.Referrals.push_back(std::move(*referral));
        break;
      }
      case ApplicationSearchResultDone: {
        auto done = getLDAPResultCode(*response);
        if (done.Code != LDAPResultSuccess) {
          outcome.Err = Error::New(done.Code, done.Description);
          co_return;
        }
        if (response->Children.size() == 3) {
          for (auto& control : response->Children[2]->Children)
            result.Controls.push_back(DecodeControl(*control));
        }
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
  auto op = encodeSearchRequest(request);
  if (!op) co_return ClientSearchOutcome{std::nullopt, op.error()};
  uint64_t id = nextMessageID();
  auto packet = newRequestEnvelope(id);
  packet->AppendChild(*op);
  if (!request.Controls.empty()) packet->AppendChild(encodeControls(request.Controls));
  Debug.PrintPacket(*packet);
  auto queue = co_await sendMessage(packet);
  if (!queue) co_return ClientSearchOutcome{std::nullopt, queue.error()};
  ClientSearchOutcome outcome{SearchResult{}, std::nullopt};
  auto watch = watchOperation();
  co_await readSearchResponses(*this, **queue, id, outcome);
  co_await finishMessage(id);
  if (watchExpired(watch) && outcome.Err && outcome.Err->ResultCode() == ResultNetwork)
    outcome.Err = Error::New(ResultNetwork, "ldap: search timed out");
  // The rest of an oversized answer is still on its way: the stream goes with it.
  if (outcome.Overflowed) co_await Close();
  co_return outcome;
}

}  // namespace ldap
