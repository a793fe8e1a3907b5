#include "pipeline.hpp"

int main(int argc, char** argv) {
    return pipelineMain(argc, argv);
}
