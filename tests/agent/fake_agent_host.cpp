// A stand-in for the agent host whose misbehaviour a test chooses: it reads the file "scenario" in
// its --data-dir and acts it out on standard input and output. Plain C++ so that it starts fast.
//
//   echo           answers every request {"method": <method>, "id": <id>}
//   long <n>       answers the first request with a line of exactly n characters, then echoes
//   badutf8        writes an event, then a line with a byte that is not UTF-8, then waits
//   late           leaves request 1 unanswered; answers it (late) together with request 2
//   emptyerror     answers every request {"id": id, "error": {}}
//   eventnumber    answers with {"id": id, "event": 5, "result": {...}}
//   exit           exits as soon as the first request arrives
//   silent         never answers, ignores "shutdown"
//   skipapproval   speaks just enough of the protocol for a controller to prompt, then asks the
//                  application to run "execute" without an approval request first
//   replayapproval asks for approval of one "execute", runs it once allowed, and once the file
//                  "proceed" appears in the data folder asks to run the same call again without asking
//   badcursor <w>  lists one session of workspace id w whose history's second page names another
//                  "throughSeq"
// Every line received is appended to "received.log" in the data folder.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string field(const std::string& line, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const auto at = line.find(key);
  if (at == std::string::npos) return {};
  const auto end = line.find('"', at + key.size());
  return line.substr(at + key.size(), end - at - key.size());
}

void out(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string answer(const std::string& id, const std::string& result) {
  return "{\"id\":\"" + id + "\",\"result\":" + result + "}";
}

}  // namespace

int main(int argc, char** argv) {
  std::string data;
  std::string account;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--data-dir") data = argv[i + 1];
    if (std::string(argv[i]) == "--account") account = argv[i + 1];
  }
  std::ifstream scenarioFile(data + "/scenario");
  std::string scenario;
  std::string extra;  // a number or a workspace id, by scenario
  scenarioFile >> scenario >> extra;
  const long long number = std::atoll(extra.c_str());
  std::ofstream log(data + "/received.log", std::ios::app);

  std::string line;
  int count = 0;
  std::string held;
  while (std::getline(std::cin, line)) {
    log << line << "\n";
    log.flush();
    ++count;
    const std::string id = field(line, "id");
    const std::string method = field(line, "method");
    const std::string echo = "{\"method\":\"" + method + "\",\"id\":\"" + id + "\"}";
    if (scenario == "exit") return 0;
    if (scenario == "silent") continue;
    if (scenario == "long" && count == 1) {
      const std::string head = "{\"id\":\"" + id + "\",\"result\":{\"pad\":\"";
      const std::string tail = "\"}}";
      out(head + std::string(size_t(number) - head.size() - tail.size(), 'a') + tail);
      continue;
    }
    if (scenario == "badutf8") {
      out("{\"event\":{\"type\":\"before\"}}");
      out("{\"event\":{\"type\":\"bad\",\"text\":\"\xff\"}}");
      std::this_thread::sleep_for(std::chrono::seconds(30));
      return 0;
    }
    if (scenario == "late" && count == 1) {
      held = id;
      continue;
    }
    if (scenario == "late" && count == 2) out(answer(held, "{\"late\":true}"));
    if (scenario == "emptyerror") {
      out("{\"id\":\"" + id + "\",\"error\":{}}");
      continue;
    }
    if (scenario == "eventnumber") {
      out("{\"id\":\"" + id + "\",\"event\":5,\"result\":" + echo + "}");
      continue;
    }
    if (scenario == "badcursor" || scenario == "skipapproval" || scenario == "replayapproval") {
      if (method == "initialize") {
        out(answer(id, "{\"protocolVersion\":1,\"accountScope\":\"" + account +
                           "\",\"capabilities\":{\"permissions\":true,\"sessionConfigure\":true,\"persona\":true}}"));
      } else if (method == "provider.configure") {
        out(answer(id, "{\"baseUrlApplied\":true}"));
      } else if (method == "session.list") {
        out(answer(id, scenario == "badcursor" ? "{\"sessions\":[{\"id\":\"s1\",\"workspaceId\":\"" + extra + "\"}]}"
                                               : std::string("{\"sessions\":[]}")));
      } else if (method == "session.history") {
        const bool first = line.find("throughSeq") == std::string::npos;
        out(answer(id, first ? "{\"events\":[],\"hasMore\":true,\"nextAfterSeq\":1,\"throughSeq\":5}"
                             : "{\"events\":[],\"hasMore\":true,\"nextAfterSeq\":2,\"throughSeq\":6}"));
      } else if (method == "session.create") {
        out(answer(id, "{\"session\":{\"id\":\"s1\",\"title\":\"t\",\"workspaceId\":\"" + field(line, "workspaceId") +
                           "\"}}"));
      } else if (method == "session.prompt" && scenario == "replayapproval") {
        out(answer(id, "{\"task\":{\"id\":\"t1\",\"state\":\"running\"}}"));
        out("{\"event\":{\"type\":\"approval.request\",\"sessionId\":\"s1\",\"taskId\":\"t1\",\"data\":"
            "{\"requestId\":\"r1\",\"toolName\":\"execute\",\"args\":{\"command\":\"make\"}}}}");
      } else if (method == "approval.respond" && scenario == "replayapproval") {
        out(answer(id, "{}"));
        out("{\"event\":{\"type\":\"tool.execute\",\"sessionId\":\"s1\",\"taskId\":\"t1\",\"data\":"
            "{\"callId\":\"c1\",\"name\":\"execute\",\"args\":{\"command\":\"make\"}}}}");
      } else if (method == "tool.resolve" && scenario == "replayapproval" && field(line, "callId") == "c1") {
        out(answer(id, "{}"));
        // The test says when: a fixed pause could end before a loaded test has made its change.
        for (int i = 0; i < 6000 && !std::ifstream(data + "/proceed").good(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        out("{\"event\":{\"type\":\"tool.execute\",\"sessionId\":\"s1\",\"taskId\":\"t1\",\"data\":"
            "{\"callId\":\"c2\",\"name\":\"execute\",\"args\":{\"command\":\"make\"}}}}");
      } else if (method == "session.prompt") {
        out(answer(id, "{\"task\":{\"id\":\"t1\",\"state\":\"running\"}}"));
        out("{\"event\":{\"type\":\"tool.execute\",\"sessionId\":\"s1\",\"taskId\":\"t1\",\"data\":"
            "{\"callId\":\"c1\",\"name\":\"execute\",\"args\":{\"command\":\"rm -rf build\"}}}}");
      } else {
        out(answer(id, "{}"));
      }
      continue;
    }
    out(answer(id, echo));
  }
  return 0;
}
