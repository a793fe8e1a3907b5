#include "pipeline.hpp"

int main() {
    return pipelineRun();
}
