/*
 * Turns the words of a command line into steps and runs them on a changer's session. ParseSteps
 * looks each operation word up in kOperations and lets the row's reader, where it has one, take
 * the next word and put SetPosition's number into the step. A word that cannot be read throws
 * UsageError, so the caller gets its steps only when the whole line was understood. Perform then
 * holds the row's needs against the changer's kind before it calls the row's run function with the
 * session.
 */
#include "Operations.h"

#include "PortText.h"
#include "ToolText.h"

namespace {

// A label of the changer, or a number, SetPosition's own, checked against its positions.
void ReadPosition(const std::string& text, const Target& target, Step& step)
{
    step.name = "set " + text;
    if (target.changer != nullptr) {
        // Zero means no match, and the text is then tried as a number. A match counts in the
        // changer's own numbering and is shifted to SetPosition's: with an offset of 1, own
        // position 3 is stored as 2.
        if (const int own = target.changer->PositionOf(text)) {
            step.position = own - target.kind->m_nSetPositionOffset;
            return;
        }
    }
    int number = 0;
    bool fits = false;
    // Text that is no number was probably meant as a label, so the error lists the labels there
    // are. A number too big for an int passes here, and ParseDecimal below refuses it.
    if (target.changer != nullptr && !target.changer->labels.empty() && !port_text::WholeNumber(text, true, number, fits)) {
        std::string labels;
        for (const std::string& label : target.changer->labels)
            labels += (labels.empty() ? "" : ", ") + label;
        throw UsageError{"set " + text + ": " + target.changer->name + " has no label '" + text + "' (" + labels + ")"};
    }
    // A minus sign is let through so that 'set -1' is answered with the range of positions, not
    // with a complaint about its form.
    step.position = ParseDecimal("set", text, true);
    step.name = "set " + std::to_string(step.position);
    // Before anything is sent: a move to a position the changer does not have goes nowhere good.
    const std::string wrong = CheckPosition(*target.kind, target.positions, step.position);
    if (!wrong.empty())
        throw UsageError{step.name + ": " + wrong};
}

// A label of the changer, or a number in the changer's own numbering (the
// one its labels and GetPosition count in, from 1), checked against its positions.
void ReadOwnPosition(const std::string& text, const Target& target, Step& step)
{
    step.name = "move " + text;
    int own = target.changer != nullptr ? target.changer->PositionOf(text) : 0;
    if (own == 0) {
        int number = 0;
        bool fits = false;
        const bool whole = port_text::WholeNumber(text, true, number, fits);
        if (!whole && target.changer != nullptr && !target.changer->labels.empty()) {
            std::string labels;
            for (const std::string& label : target.changer->labels)
                labels += (labels.empty() ? "" : ", ") + label;
            throw UsageError{step.name + ": " + target.changer->name + " has no label '" + text + "' (" + labels + ")"};
        }
        // Reached with a non-number when there is no changer from an instrument file, or when it
        // has no labels to list.
        if (!whole)
            throw UsageError{step.name + ": move takes a position from 1 to " + std::to_string(target.positions) +
                             (target.changer != nullptr ? " or a label" : "") + ", not '" + text + "'"};
        // The range is 1 to the count whatever the kind's offset, as the shift to SetPosition's
        // number comes only after this check.
        if (!fits || number < 1 || number > target.positions)
            throw UsageError{step.name + ": " + ToolText("out-of-range", {{"noun", target.kind->m_pszNoun},
                                                                          {"first", "1"},
                                                                          {"last", std::to_string(target.positions)},
                                                                          {"own", ""}})};
        own = number;
    }
    step.position = own - target.kind->m_nSetPositionOffset;
}

// Runs both set and move: their readers have already brought the position to SetPosition's
// numbering.
StepResult Set(ChangerSession& session, const Step& step, const Target&)
{
    return session.Move(step.position);
}

StepResult Get(ChangerSession& session, const Step&, const Target& target)
{
    StepResult result = session.Get();
    // The simulation and the dual tube succeed without reporting a position.
    if (!result.ok || !result.position)
        return result;
    const CLensChangerKind& kind = *target.kind;
    // The reported position is in the changer's own numbering, as the labels are, so no offset is
    // applied.
    if (target.changer != nullptr)
        result.label = target.changer->LabelOf(*result.position);
    std::string notes = result.label;
    if (kind.Can(CLensChangerKind::kCapPort) && !kind.Can(CLensChangerKind::kCapReport))
        notes += (notes.empty() ? "" : "; ") + ToolText("get-sent", {{"noun", kind.m_pszNoun}});
    // Position 2 with the label 40x reads "2 (40x)"; without a label or a note it is just "2".
    result.text = std::to_string(*result.position) + (notes.empty() ? "" : " (" + notes + ")");
    return result;
}

StepResult Forward(ChangerSession& session, const Step&, const Target&)
{
    return session.Step(true);
}

StepResult Backward(ChangerSession& session, const Step&, const Target&)
{
    return session.Step(false);
}

StepResult Home(ChangerSession& session, const Step&, const Target&)
{
    return session.Home();
}

StepResult Wait(ChangerSession& session, const Step&, const Target&)
{
    return session.Wait();
}

using K = CLensChangerKind;

// Steps keep pointers to these rows, which last as long as the program. A row that sets needs must
// set lacking too, since Perform hands it to ToolText when the changer falls short.
const Operation kOperations[] = {
    {.name = "set", .argument = "a position, as in 'set 2'", .read = ReadPosition, .run = Set},
    {.name = "move", .argument = "a position of the changer's own or a label, as in 'move 3'", .read = ReadOwnPosition,
     .run = Set},
    {.name = "get", .run = Get},
    {.name = "forward", .needs = K::kCapStep, .lacking = "cannot-step", .run = Forward},
    {.name = "backward", .needs = K::kCapStep, .lacking = "cannot-step", .run = Backward},
    {.name = "home", .run = Home},
    {.name = "wait", .run = Wait},
};

const Operation* FindOperation(const std::string& name)
{
    for (const Operation& operation : kOperations)
        if (name == operation.name)
            return &operation;
    return nullptr;
}

}

int ParseDecimal(const std::string& what, const std::string& text, bool negativeAllowed)
{
    int value = 0;
    bool fits = false;
    if (!port_text::WholeNumber(text, negativeAllowed, value, fits))
        throw UsageError{what + " takes a " + (negativeAllowed ? "" : "non-negative ") + "decimal number, not '" +
                         text + "'"};
    // Kept apart from the error above: the text is a proper number, only too large or too small
    // for an int.
    if (!fits)
        throw UsageError{what + " " + text + " does not fit an int"};
    return value;
}

std::vector<Step> ParseSteps(const std::vector<std::string>& words, const Target& target)
{
    std::vector<Step> steps;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const Operation* operation = FindOperation(words[i]);
        if (operation == nullptr)
            throw UsageError{"no operation '" + words[i] + "'"};
        Step step{operation, words[i]};
        if (operation->read != nullptr) {
            if (i + 1 == words.size())
                throw UsageError{"'" + words[i] + "' takes " + operation->argument};
            // Moves i on to the argument, so the loop's own increment goes past it: in 'set 2
            // get', the 2 is read here and get is looked up next. The word after set is taken as
            // its argument even if it names an operation.
            operation->read(words[++i], target, step);
        }
        steps.push_back(step);
    }
    return steps;
}

StepResult Perform(ChangerSession& session, const Step& step, const Target& target)
{
    const CLensChangerKind& kind = *target.kind;
    // A kind without a port, such as the simulation, is let through whatever it lacks, as no
    // device would be sent anything.
    if (kind.Can(K::kCapPort) && !kind.Can(step.operation->needs))
        return SessionFailure(ToolText(step.operation->lacking, {{"noun", kind.m_pszNoun}}));
    return step.operation->run(session, step, target);
}

Step GetStep()
{
    return {FindOperation("get"), "get"};
}
