// dct_client: sends one terminal command to a running driver and prints the answer as JSON.
//
//   dct_client [--url URL] [--device ID] [--gzip] [--raw] [--timeout SECONDS] COMMAND [PARAMS]
//
// PARAMS is JSON (an array of values; arrays nest; {"table": [[...], ...]} is a two-dimensional array and
// {"date": "dd.mm.yyyy hh:nn:ss"} a date), raw codec XML (text starting with "<"), or "-" to read either from
// standard input. COMMAND "SetSingleDeviceParams" takes a JSON object of its parameters instead.
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/variant.h"
#include "service/soap_client.h"
#include "service/soap_envelope.h"
#include "service/xml_encoder.h"

namespace {

using nlohmann::json;

// Parses the options, turns PARAMS into the codec's XML through a Variant, sends one command with
// DadidiVUVClient, and prints ResultCode, ResultDescription, result and OutputParameters as
// indented JSON. JsonToVariant and VariantToJson use the same {"table": ...} and {"date": ...}
// forms, so an echoed value comes back in the shape it was sent. SetSingleDeviceParams skips the
// codec and sends its typed fields from a JSON object. The exit code is 0 when ResultCode is 0, 1
// for any other code, and 2 for each exception caught in main.
constexpr const char* kUsage =
    "usage: dct_client [--url URL] [--device ID] [--gzip] [--raw] [--timeout SECONDS] COMMAND [PARAMS]\n"
    "  URL      the service address (default http://localhost:7211/soap/IDadidiVUV)\n"
    "  ID       the processor's device ID (default 0)\n"
    "  --gzip   compress the request and ask for a compressed reply\n"
    "  --raw    print OutputParameters as the codec's XML text instead of JSON\n"
    "  COMMAND  Echo, CheckIn, DownloadItems, ClearData, GetItemInfo, GetDocuments, PushDocumentData,\n"
    "           SaveItemsToBuff, ReadDocFromBuff, ReadDocsHeadersFromBuff, DeleteDocFromBuffer,\n"
    "           ClearItemsFromBuffer, or SetSingleDeviceParams\n"
    "  PARAMS   JSON such as '[0, \"4600000000017\"]' ({\"table\": [[...], ...]} is a two-dimensional\n"
    "           array, {\"date\": \"31.12.2026 10:00:00\"} a date), codec XML starting with '<', or '-'\n"
    "           to read them from standard input\n"
    "  SetSingleDeviceParams takes an object: {\"DeviceID\": \"T1\", \"AppName\": \"...\", \"AppVersion\": \"...\",\n"
    "           \"LicenseID\": \"...\", \"AutoClearItems\": false, \"OnLineMode\": false, ...}\n";

// Every JSON number becomes a double, so 3 comes back as 3.0; array elements are stored at indices
// 0 to n-1.
dct::Variant JsonToVariant(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return dct::Variant();
    case json::value_t::boolean:
      return dct::Variant(value.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return dct::Variant(value.get<double>());
    case json::value_t::string:
      return dct::Variant(value.get<std::string>());
    case json::value_t::array: {
      auto array = dct::Variant::Array(static_cast<uint32_t>(value.size()));
      for (std::size_t i = 0; i < value.size(); ++i) array.Put(static_cast<int32_t>(i), JsonToVariant(value[i]));
      return array;
    }
    case json::value_t::object:
      // An object with any key besides "date" falls through to the error below.
      if (value.size() == 1 && value.contains("date") && value["date"].is_string()) {
        double date = 0;
        if (!dct::TextToDate(value["date"].get<std::string>(), date))
          throw std::invalid_argument("not a date: " + value["date"].get<std::string>());
        return dct::Variant::Date(date);
      }
      if (value.size() == 1 && value.contains("table") && value["table"].is_array()) {
        const json& rows = value["table"];
        // The first row fixes the column count, so [[1,2],[3]] throws "every row of a table needs
        // 2 values"; an empty table becomes a 0 by 0 array.
        std::size_t cols = rows.empty() ? 0 : rows[0].size();
        auto table = dct::Variant::Array2(static_cast<uint32_t>(rows.size()), static_cast<uint32_t>(cols));
        for (std::size_t r = 0; r < rows.size(); ++r) {
          if (!rows[r].is_array() || rows[r].size() != cols)
            throw std::invalid_argument("every row of a table needs " + std::to_string(cols) + " values");
          for (std::size_t c = 0; c < cols; ++c)
            table.Put(static_cast<int32_t>(r), static_cast<int32_t>(c), JsonToVariant(rows[r][c]));
        }
        return table;
      }
      throw std::invalid_argument("an object must be {\"table\": [...]} or {\"date\": \"...\"}");
    default:
      throw std::invalid_argument("unsupported JSON value");
  }
}

// Loops run from LBound to UBound, so arrays with any lower bound convert; an array that is not
// two-dimensional is read along its first dimension.
json VariantToJson(const dct::Variant& value) {
  if (value.IsArray()) {
    if (value.Dims() == 2) {
      json rows = json::array();
      for (int32_t r = value.LBound(1); r <= value.UBound(1); ++r) {
        json row = json::array();
        for (int32_t c = value.LBound(2); c <= value.UBound(2); ++c) row.push_back(VariantToJson(value.At(r, c)));
        rows.push_back(std::move(row));
      }
      return json{{"table", std::move(rows)}};
    }
    json items = json::array();
    for (int32_t i = value.LBound(1); i <= value.UBound(1); ++i) items.push_back(VariantToJson(value.At(i)));
    return items;
  }
  switch (value.Type()) {
    case VT_EMPTY:
    case VT_NULL:
      return nullptr;
    case VT_BOOL:
      return value.ToBool();
    case VT_BSTR:
      return value.ToString();
    case VT_DATE:
      return json{{"date", dct::DateToText(value.ToDate())}};
    default:
      // Other numeric types, such as integers, become doubles, and anything else is printed
      // through ToString.
      if (value.IsNumeric()) return value.ToDouble();
      return value.ToString();
  }
}

std::string ReadAll(std::istream& in) { return std::string(std::istreambuf_iterator<char>(in), {}); }

// Trimming lets PARAMS with leading whitespace before '<' still count as XML, and makes
// whitespace-only PARAMS send no parameters.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

int Run(int argc, char** argv) {
  std::string url = "http://localhost:7211/soap/IDadidiVUV";
  std::string device = "0";
  bool gzip = false, raw = false;
  int timeout_seconds = 120;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument as the option's value by advancing i, so that value is not read
    // again as positional; a trailing option without a value throws.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--url") url = value();
    else if (arg == "--device") device = value();
    else if (arg == "--gzip") gzip = true;
    else if (arg == "--raw") raw = true;
    else if (arg == "--timeout") timeout_seconds = std::stoi(value());
    else if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-') throw std::invalid_argument("unknown option " + arg);
    else positional.push_back(arg);
  }
  if (positional.empty() || positional.size() > 2) throw std::invalid_argument("give a command and at most one PARAMS");
  auto parsed_url = dct::ParseHttpUrl(url);
  if (!parsed_url) throw std::invalid_argument("not an http:// URL: " + url);

  const std::string& command = positional[0];
  std::string params = positional.size() > 1 ? positional[1] : std::string();
  // Standard input is read only here, after the options are parsed, and feeds both the object form
  // and the codec form.
  if (params == "-") params = ReadAll(std::cin);

  dct::DadidiVUVClient client(*parsed_url, std::chrono::seconds(timeout_seconds));
  client.UseGzip(gzip);

  if (command == "SetSingleDeviceParams") {
    // p.value throws a json exception when a key is present with another type, such as
    // "OnLineMode": "yes", and main reports that as invalid JSON.
    json p = params.empty() ? json::object() : json::parse(params);
    if (!p.is_object()) throw std::invalid_argument("SetSingleDeviceParams takes a JSON object");
    auto flag = [&](const char* name) { return p.value(name, false); };
    auto text = [&](const char* name) { return p.value(name, std::string()); };
    auto reply = client.SetSingleDeviceParams(flag("OnLineMode"), flag("DemoMode"), flag("AutoClearDocs"),
                                              flag("AutoClearItems"), text("LicenseID"), text("DeviceID"),
                                              text("AppVersion"), text("AppName"));
    nlohmann::ordered_json out = {
        {"ResultCode", reply.code}, {"ResultDescription", reply.description}, {"result", reply.result}};
    std::cout << out.dump(2) << "\n";
    return reply.code == 0 ? 0 : 1;
  }

  dct::TXMLEncoder codec;
  std::string input;
  std::string_view trimmed = TrimSpace(params);
  // Empty input means the command is sent without parameters.
  if (trimmed.empty()) input.clear();
  else if (trimmed.front() == '<') input = std::string(trimmed);
  else input = codec.Encode(JsonToVariant(json::parse(trimmed)));

  auto reply = client.ExecuteCommand(device, command, input);
  nlohmann::ordered_json out = {
      {"ResultCode", reply.code}, {"ResultDescription", reply.description}, {"result", reply.result}};
  // Without --raw, the reply is decoded by the same codec that encoded the request.
  if (raw) out["OutputParameters"] = reply.output;
  else out["OutputParameters"] = VariantToJson(codec.Decode(reply.output));
  std::cout << out.dump(2) << "\n";
  return reply.code == 0 ? 0 : 1;
}

}  // namespace

// SoapFault is caught before std::exception and invalid_argument is the only case that prints the
// usage; every exception path ends with exit code 2.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const dct::SoapFault& fault) {
    std::cerr << "dct_client: SOAP fault " << fault.Code() << ": " << fault.what() << "\n";
  } catch (const json::exception& e) {
    std::cerr << "dct_client: PARAMS are not valid JSON: " << e.what() << "\n";
  } catch (const std::invalid_argument& e) {
    std::cerr << "dct_client: " << e.what() << "\n\n" << kUsage;
  } catch (const std::exception& e) {
    std::cerr << "dct_client: " << e.what() << "\n";
  }
  return 2;
}
