#pragma once
// Message boxes for tests: each request is recorded and answered with `answer`.

#include <vector>

#include "desktop/messagebox.h"

namespace qva::testing {

class FakeMessageBoxes : public MessageBoxes {
 public:
  BoxAnswer show(const BoxRequest& request) override {
    shown.push_back(request);
    return answer;
  }
  BoxAnswer answer = BoxAnswer::no;
  std::vector<BoxRequest> shown;
};

}  // namespace qva::testing
