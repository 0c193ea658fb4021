#include "cli/utils.h"

#include "cli/interruption.h"

#include <iostream>
#include <stdexcept>

bool string_equal(std::string a, std::string b)
{
    return to_lower(a) == to_lower(b);
}

std::string prompt_for_parameter(std::istream& in, std::ostream& out, std::string question,
                                 std::vector<std::string> answers)
{
    std::string prompt = std::move(question);
    if (!answers.empty()) {
        prompt += " (";
        for (size_t i = 0; i < answers.size(); ++i) {
            if (i > 0)
                prompt += "/";
            prompt += answers[i];
        }
        prompt += ")";
    }
    prompt += " : ";

    for (;;) {
        out << prompt << std::flush;
        std::string line;
        if (!std::getline(in, line)) {
            if (interrupting_signal() != 0) {
                out << std::endl;  // end the line the question left open
                throw std::runtime_error("Interrupted");
            }
            return "";
        }
        if (line.empty())
            continue;
        if (answers.empty())
            return line;
        for (const auto& answer : answers)
            if (string_equal(line, answer))
                return line;
        out << "Invalid answer !" << std::endl;
    }
}

std::string prompt_for_parameter(std::string question, std::vector<std::string> answers)
{
    return prompt_for_parameter(std::cin, std::cout, std::move(question), std::move(answers));
}

std::string prompt_for_parameter(std::string question)
{
    return prompt_for_parameter(std::move(question), {});
}
