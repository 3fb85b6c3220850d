// Any bytes as one request to the panel, read by its request parser with its
// limits and answered by its routes, in memory: the panel of the example
// microscope, a nosepiece and a turret with labels, on 127.0.0.1:8080 with the
// token "fuzz". Whatever the bytes, the answer must be one the panel
// documents, with a body that is JSON saying why for every refusal; no
// handler may fail (500) or throw. An operation the routes start is checked
// as far as the routes take it: a changer of the panel, a position in range.
#include "Access.h"
#include "RequestParser.h"
#include "Routes.h"

#include "FuzzLine.h"

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace panel {
const char kPage[] = "<!DOCTYPE html><title>optiswap panel</title>";
}

namespace {

namespace http = boost::beast::http;
using namespace panel;

std::unique_ptr<Unit> MakeUnit(const char* name, const char* kind, int positions, std::vector<std::string> labels,
                               const char* cannotStep)
{
    auto unit = std::unique_ptr<Unit>(new Unit{.name = name,
                                              .kind = *FindLensChangerKind(kind),
                                              .labels = std::move(labels),
                                              .positions = positions,
                                              .portLabel = "COM3",
                                              .cannotStep = cannotStep,
                                              .source = "device",
                                              .state = {}});
    unit->state = FirstState(*unit);
    return unit;
}

struct Panel {
    Panel()
    {
        units.push_back(MakeUnit("objectives", "nikon", 6, {"4x", "10x", "20x", "40x", "60x oil", "100x oil"}, ""));
        units.push_back(MakeUnit("filters", "turret", 4, {"DAPI", "GFP", "RFP", "Cy5"}, "the turret cannot step"));
    }

    Units units;
    const Access access{boost::asio::ip::make_address("127.0.0.1"), 8080, "fuzz"};
    const Routes routes{access, units, true, kPage};
};

// The statuses the panel answers with.
bool Documented(http::status status)
{
    switch (status) {
    case http::status::ok:
    case http::status::bad_request:
    case http::status::unauthorized:
    case http::status::forbidden:
    case http::status::not_found:
    case http::status::method_not_allowed:
    case http::status::payload_too_large:
    case http::status::unsupported_media_type:
    case http::status::misdirected_request:
    case http::status::request_header_fields_too_large:
        return true;
    default:
        return false;
    }
}

void CheckAnswer(const Answer& answer)
{
    if (answer.status == http::status::internal_server_error)
        FuzzFault(("a handler failed: " + answer.body).c_str());
    if (!Documented(answer.status))
        FuzzFault("an answer of a status the panel does not document");
    if (answer.contentType != "application/json")
        return;
    const json body = json::parse(answer.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        FuzzFault("an answer that is no JSON object");
    if (answer.status != http::status::ok && !(body.contains("error") && body["error"].is_string()))
        FuzzFault("a refusal without its reason");
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Panel panel;
    RequestParser parser;
    parser.eager(true);
    boost::beast::error_code error;
    std::size_t used = 0;
    while (!parser.is_done() && !error && used < size) {
        const std::size_t taken = parser.put(boost::asio::buffer(data + used, size - used), error);
        used += taken;
        if (taken == 0 && !error)
            break;
    }
    if (error == http::error::need_more || (!error && !parser.is_done()))
        return 0;  // the connection ends before the request: nothing to answer
    if (error) {
        CheckAnswer(UnreadableAnswer(error));
        return 0;
    }
    const Routed routed = panel.routes.Route(parser.get());
    if (const auto* answer = std::get_if<Answer>(&routed))
        CheckAnswer(*answer);
    else if (const auto* start = std::get_if<StartOperation>(&routed)) {
        const bool ours = std::any_of(panel.units.begin(), panel.units.end(),
                                      [&](const auto& unit) { return unit.get() == start->unit; });
        if (!ours)
            FuzzFault("an operation of no changer of the panel");
        if (start->operation == Operation::kMove && (start->position < 1 || start->position > start->unit->positions))
            FuzzFault("a move outside the changer's positions");
        if (start->operation != Operation::kMove && start->operation != Operation::kHome &&
            !start->unit->cannotStep.empty())
            FuzzFault("a step of a changer that cannot step");
    }
    return 0;
}
