// The docstrings of the module and its functions, defined in py_docs.cc.
// The classes keep theirs beside their method tables.
#ifndef TESSIVAR_PYTHON_PY_DOCS_H_
#define TESSIVAR_PYTHON_PY_DOCS_H_

namespace tessivar::py {

// Declares the docstring arrays by name, so that the method table in py_functions.cc can point at
// text kept in another source file. A const array at namespace scope has internal linkage by
// default, so the file with the definitions must see these extern declarations first, or linking
// fails. The arrays have no bound here: they can be passed as pointers, but sizeof does not work
// on them.
extern const char calculate_halo_doc[];
extern const char calculate_halo_signal_legacy_doc[];
extern const char sift_text_doc[];
extern const char canonical_doc[];
extern const char calculate_utility_doc[];
extern const char get_bias_breakdown_doc[];
extern const char check_resources_doc[];
extern const char get_resource_pressure_doc[];
extern const char get_stability_doc[];
extern const char get_system_cpu_load_doc[];
extern const char get_environmental_entropy_doc[];
extern const char process_synapse_doc[];
extern const char memory_stats_doc[];
extern const char get_classifier_score_doc[];
extern const char get_pid_state_doc[];
extern const char get_kernel_output_doc[];
extern const char get_body_pressure_doc[];
extern const char combined_risk_bits_doc[];
extern const char get_decision_doc[];
extern const char get_entropy_doc[];
extern const char get_surprise_doc[];
extern const char get_detection_flags_doc[];
extern const char get_oov_ratio_doc[];
extern const char get_stages_executed_doc[];
extern const char get_step_count_doc[];
extern const char module_doc[];

}  // namespace tessivar::py

#endif  // TESSIVAR_PYTHON_PY_DOCS_H_
