/*
 * Sets the error output's program name before pipelineMain, which can report errors, supplies the
 * exit status.
 */
#include "errorOutput.hpp"
#include "pipeline.hpp"

int main(int argc, char** argv) {
    errorOutputSetProgram("captorpipe");
    return pipelineMain(argc, argv);
}
